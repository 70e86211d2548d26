'use strict';
// The page's whole script. Host texts only ever reach the page through textContent
// (the h() builder below), never as markup, so a file name cannot inject anything.
(() => {
  const shell = window.__QUORLITH__;
  const invokeFn = shell && shell.invoke;
  // Direct call: answers the command's JSON or rejects with its error text.
  const invoke = (name, args) => {
    try {
      return Promise.resolve(invokeFn.call(shell, name, args || {})).catch((e) => { throw errText(e); });
    } catch (e) {
      return Promise.reject(errText(e));
    }
  };
  const errText = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e));

  const $ = (id) => document.getElementById(id);
  const VIEWS = ['scan', 'watch', 'vault', 'sigs', 'models'];
  const DAYS = ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'];
  const ENGINES = {
    'hash-list': 'hash list',
    clamav: 'file signature',
    'clamav-section': 'program section signature',
    'clamav-body': 'byte pattern',
    yara: 'rule',
    'clamav-official': 'full engine',
  };

  let view = 'scan';
  let kind = 'quick';
  let folder = null;
  let ov = null;
  let lastReport = null;
  const ai = { busy: null, explained: {}, model: null, runtime: false, pending: null, started: false };
  const timers = {};

  // ---- building blocks ----

  // Builds an element; strings become text nodes, null/false children are skipped.
  function h(tag, props, ...kids) {
    const e = document.createElement(tag);
    if (props) {
      for (const [k, v] of Object.entries(props)) {
        if (v === null || v === undefined || v === false) continue;
        if (k === 'class') e.className = v;
        else if (k === 'text') e.textContent = String(v);
        else if (k === 'on') for (const [ev, fn] of Object.entries(v)) e.addEventListener(ev, fn);
        else if (k === 'disabled' || k === 'hidden') e[k] = true;
        else e.setAttribute(k, v === true ? '' : String(v));
      }
    }
    add(e, kids);
    return e;
  }
  function add(e, kids) {
    for (const k of kids) {
      if (k === null || k === undefined || k === false) continue;
      if (Array.isArray(k)) add(e, k);
      else e.append(k instanceof Node ? k : document.createTextNode(String(k)));
    }
    return e;
  }
  const fill = (e, ...kids) => { e.replaceChildren(); return add(e, kids); };
  // Joins nodes with line breaks, none after the last.
  const lines = (items) => items.flatMap((it, i) => (i ? [h('br'), it] : [it]));

  function arm(name, fn, ms) {
    clearTimeout(timers[name]);
    timers[name] = setTimeout(fn, ms);
  }
  function disarm(name) {
    clearTimeout(timers[name]);
    timers[name] = null;
  }

  // ---- formatting ----

  const num = (n) => (n ? Number(n).toLocaleString('en-US') : '0');
  const plural = (n, one, many) => `${num(n)} ${n === 1 ? one : many}`;
  function mb(bytes) {
    const b = Number(bytes) || 0;
    if (b >= 1e10) return `${(b / 1e9).toFixed(1)} GB`;
    return `${(b / 1e6).toFixed(b >= 1e8 ? 0 : 1)} MB`;
  }
  const gb = (bytes) => `${((Number(bytes) || 0) / 1e9).toFixed(1)} GB`;
  const when = (unix) => (unix ? new Date(unix * 1000).toLocaleString() : 'never');
  const slotName = (unix) => new Date(unix * 1000).toLocaleString(undefined, {
    weekday: 'short', day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit',
  });
  const two = (n) => (n < 10 ? `0${n}` : String(n));
  const firstWord = (t) => String(t == null ? '' : t).split(' ')[0];
  const engineLabel = (e) => (Object.prototype.hasOwnProperty.call(ENGINES, e) ? ENGINES[e] : String(e));

  function loadLine(load) {
    if (!load || !load.state) return null;
    const [text, cls] = {
      loading: ['loading signatures…', 'dim'],
      'no-signatures': ['no signatures yet', 'bad'],
      failed: ['signatures failed to load', 'bad'],
    }[load.state] || ['signatures loaded', 'ok'];
    return h('span', { class: cls, text });
  }

  // A detection: its name, then the engine label and, for rules, author and licence.
  function detHtml(d, showEngine) {
    const out = [h('span', { class: 'det', text: d.name })];
    if (d.engine === 'yara' && d.detail) {
      const meta = {};
      for (const piece of String(d.detail).split(' · ').slice(1)) {
        const at = piece.indexOf(': ');
        if (at >= 1 && !(piece.slice(0, at) in meta)) meta[piece.slice(0, at)] = piece.slice(at + 2);
      }
      const licence = (meta.license || '').replace(/ https?:\/\/\S*$/, '');
      const parts = [showEngine ? engineLabel(d.engine) : '', meta.author ? `by ${meta.author}` : '', licence];
      out.push(h('span', { class: 'eng', text: parts.filter((p) => p).join(' · ') }));
    } else if (showEngine) {
      out.push(h('span', { class: 'eng', text: engineLabel(d.engine) }));
    }
    return out;
  }

  // ---- calls, toasts, modal ----

  function toast(message, bad) {
    const t = h('div', { class: bad ? 'toast bad' : 'toast', text: message });
    document.body.append(t);
    setTimeout(() => t.remove(), bad ? 7000 : 3500);
  }

  // For user actions: a failure shows in a toast and stops the action.
  async function call(name, args) {
    try {
      return await invoke(name, args);
    } catch (e) {
      toast(e, true);
      throw e;
    }
  }
  // Ends an action quietly once call() has shown its failure.
  const quiet = (p) => p.catch(() => {});

  // The box opens on CANCEL and holds the keyboard while it is open, so that no stray key can
  // confirm: Tab and Shift+Tab move between its two buttons, Enter or Space presses the focused
  // one, Escape presses CANCEL, and no key (nor its default action) reaches the page behind it.
  // A press outside the two buttons keeps the focus where it is. Afterwards the focus goes back
  // where it was.
  const BOX_KEYS = ['keydown', 'keypress', 'keyup'];
  function confirmBox(title, body, label) {
    const modal = $('modal');
    const ok = $('m-ok');
    const cancel = $('m-cancel');
    $('m-title').textContent = title;
    $('m-body').textContent = body;
    ok.textContent = label;
    const back = document.activeElement;
    modal.hidden = false;
    cancel.focus();
    return new Promise((resolve) => {
      const trap = (e) => {
        e.preventDefault();
        e.stopImmediatePropagation();
        if (e.type !== 'keydown') return;
        const focused = document.activeElement === ok ? ok : cancel;
        // X sends Shift+Tab as ISO_Left_Tab, which WebKitGTK gives the page as key "Unidentified":
        // the physical key tells it.
        if (e.key === 'Tab' || e.code === 'Tab') (focused === ok ? cancel : ok).focus();
        else if (e.key === 'Enter' || e.key === ' ') focused.click();
        else if (e.key === 'Escape') cancel.click();
      };
      const hold = (e) => { if (e.target !== ok && e.target !== cancel) e.preventDefault(); };
      const done = (yes) => () => {
        modal.hidden = true;
        ok.removeEventListener('click', onOk);
        cancel.removeEventListener('click', onCancel);
        for (const type of BOX_KEYS) window.removeEventListener(type, trap, true);
        window.removeEventListener('mousedown', hold, true);
        if (back && back !== document.body && back.isConnected) back.focus();
        else if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur();
        resolve(yes);
      };
      const onOk = done(true);
      const onCancel = done(false);
      ok.addEventListener('click', onOk);
      cancel.addEventListener('click', onCancel);
      for (const type of BOX_KEYS) window.addEventListener(type, trap, true);
      window.addEventListener('mousedown', hold, true);
    });
  }

  // ---- screens and keys ----

  function go(key) {
    view = key;
    for (const b of document.querySelectorAll('nav button')) b.classList.toggle('on', b.dataset.go === key);
    for (const s of document.querySelectorAll('.view')) s.classList.toggle('on', s.id === `v-${key}`);
    refreshView();
  }

  function refreshView() {
    if (view === 'scan') { syncScanReady(); showPlan(); scanTick(); }
    else if (view === 'watch') watchTick();
    else if (view === 'vault') vaultLoad();
    else if (view === 'sigs') sigsTick();
    else if (view === 'models') { modelsLoad(); aiTick(); }
  }

  for (const b of document.querySelectorAll('nav button')) b.addEventListener('click', () => go(b.dataset.go));

  // Enter starts a scan when nothing has the keyboard focus. Here a clicked button keeps the
  // focus, so a navigation button, scan kind (FOLDER would open the picker again) or START SCAN
  // that a click left focused counts as none. One reached from the keyboard shows its ring
  // (:focus-visible, judged when it takes the focus, since any key pressed later may turn it on)
  // and keeps Enter, which presses it.
  let clickFocused = null;
  document.addEventListener('focusin', (e) => {
    clickFocused = e.target instanceof Element && !e.target.matches(':focus-visible') ? e.target : null;
  });
  const enterStarts = (el) => !el || el === document.body
    || (el === clickFocused && el.tagName === 'BUTTON'
      && (el.matches('nav button') || el.matches('.kind') || el.id === 'scan-go'));

  document.addEventListener('keydown', (e) => {
    const t = e.target;
    if (t && (t.tagName === 'INPUT' || t.tagName === 'SELECT')) return;
    if (!$('modal').hidden) return;
    if (/^[1-5]$/.test(e.key) && !e.metaKey && !e.ctrlKey) {
      go(VIEWS[Number(e.key) - 1]);
    } else if (e.key === 'Enter' && view === 'scan' && enterStarts(document.activeElement)) {
      e.preventDefault();
      if (!$('scan-go').disabled) startScan();
    } else if (e.key === 'Escape' && view === 'scan' && !$('scan-stop').hidden) {
      stopScan();
    }
  });

  // ---- overview: rail, pills, status bar ----

  async function ovTick() {
    let o;
    try { o = await invoke('overview'); } catch { return; }
    if (!o || typeof o !== 'object') return;
    ov = o;
    const load = o.load || null;
    const watch = o.watch || {};
    const daily = (Array.isArray(o.signatures) ? o.signatures : [])
      .find((s) => s && typeof s.file === 'string' && s.file.startsWith('daily'));

    const rail = [];
    rail.push(h('span', null, loadLine(load)));
    if (daily) {
      rail.push(h('span', null, 'daily ', h('b', { text: daily.version }), ' · built ',
        String(daily.built == null ? '' : daily.built).split(' ').slice(0, 3).join(' ')));
    }
    rail.push(h('span', null, 'watch ', watch.running ? h('b', { class: 'ok', text: 'on' }) : h('b', { text: 'off' }),
      ' · vault ', h('b', { text: num(o.vault_items) })));
    rail.push(h('span', null, 'engine ', h('b', { text: o.engine ? firstWord(o.engine.source) : 'not found' })));
    fill($('railfoot'), lines(rail));

    $('nav-watch').textContent = watch.running ? 'ON' : '';
    $('nav-vault').textContent = o.vault_items ? num(o.vault_items) : '';
    $('nav-vault').className = 'pill pink';
    $('nav-sigs').textContent = load && load.state === 'no-signatures' ? 'GET' : '';
    $('nav-sigs').className = 'pill pink';

    syncScanReady();
    if (o.scanning && $('scan-stop').hidden) scanTick();

    const items = [h('span', null, 'quorlith ', h('b', { text: o.version }))];
    if (o.updating) items.push(h('span', null, h('b', { text: 'updating signatures…' })));
    else {
      items.push(h('span', null, loadLine(load),
        load && load.index != null ? ` · index ${firstWord(load.index)}` : null));
    }
    if (daily) items.push(h('span', null, 'daily.cvd ', h('b', { text: daily.version })));
    items.push(h('span', null, 'watch ', watch.running
      ? h('b', { text: `on · ${num((watch.folders || []).length)} folders` })
      : h('b', { class: 'p', text: 'off' })));
    items.push(h('span', null, 'data ', h('b', { text: o.home })));
    fill($('status'), items);
  }

  // ---- SCAN screen ----

  for (const b of document.querySelectorAll('.kind')) {
    b.addEventListener('click', async () => {
      if (b.dataset.kind === 'folder') {
        let picked;
        try { picked = await call('pick_folder'); } catch { return; }
        if (picked === null || picked === undefined) return;
        folder = picked;
        $('folder-label').textContent = folder;
      }
      kind = b.dataset.kind;
      for (const k of document.querySelectorAll('.kind')) k.classList.toggle('on', k === b);
      showPlan();
    });
  }

  async function showPlan() {
    const deep = $('opt-o');
    const wrap = $('opt-o-wrap');
    if (kind !== 'folder') {
      deep.disabled = true;
      deep.checked = false;
      wrap.classList.add('off');
      wrap.title = 'The full engine runs on folder scans only for now.';
    } else {
      deep.disabled = false;
      wrap.classList.remove('off');
      wrap.removeAttribute('title');
    }
    const plan = $('plan');
    let p;
    try { p = await invoke('scan_plan', { kind, folder }); } catch (e) { fill(plan, e); return; }
    if (!p || typeof p !== 'object') { fill(plan); return; }
    const roots = p.roots || [];
    const skip = p.skip || [];
    const notes = p.notes || [];
    fill(plan,
      h('div', { class: 'row' }, h('span', { text: 'covers' }),
        h('div', null, roots.length ? lines(roots.map((r) => h('code', { text: r })))
          : h('span', { class: 'bad', text: 'nothing on this machine' }))),
      skip.length ? h('div', { class: 'row' }, h('span', { text: 'left out' }),
        h('div', null, lines(skip.map((r) => h('code', { text: r }))))) : null,
      notes.length ? h('ul', null, notes.map((n) => h('li', { text: n }))) : null);
  }

  function syncScanReady() {
    if (!ov || !$('scan-stop').hidden) return;
    const state = ov.load && ov.load.state;
    $('scan-go').disabled = state !== 'ready';
    const need = $('need-sigs');
    need.hidden = state === 'ready' || state === 'loading';
    need.textContent = ov.updating
      ? 'Getting signatures: about 115 MB the first time. Scans start as soon as they are in.'
      : 'No signatures yet. They download by themselves when Quorlith opens; UPDATE NOW on the SIGNATURES screen gets them straight away.';
  }

  async function startScan() {
    try {
      await call('scan_start', { kind, folder, quarantine: $('opt-q').checked, official: $('opt-o').checked });
    } catch { return; }
    scanTick();
    aiTick();
  }
  const stopScan = () => quiet(call('scan_cancel'));
  $('scan-go').addEventListener('click', startScan);
  $('scan-stop').addEventListener('click', stopScan);

  async function scanTick() {
    disarm('scan');
    let s;
    try { s = await invoke('scan_status'); } catch { return; }
    s = s && typeof s === 'object' ? s : {};
    const running = s.running === true;
    const missing = !ov || !ov.load || ov.load.state !== 'ready';
    const goBtn = $('scan-go');
    goBtn.disabled = running || missing;
    goBtn.title = missing && !running ? 'Signatures are not loaded yet. Get them under Signatures.' : '';
    $('scan-stop').hidden = !running;
    $('run').hidden = !running;
    if (running) {
      const bar = $('bar');
      bar.parentElement.classList.toggle('listing', !!s.listing);
      bar.style.width = s.listing || !s.found ? '0' : `${Math.min(100, (s.done / s.found) * 100).toFixed(1)}%`;
      const stat = (value, label, hot) => h('div', { class: hot ? 'stat hot' : 'stat' },
        h('b', { text: value }), h('span', { text: label }));
      fill($('stats'),
        stat(s.listing ? 'listing' : s.phase, s.scheduled_slot != null ? 'scheduled' : ''),
        stat(num(s.done), 'scanned'),
        stat(num(s.found), s.listing ? 'found so far' : 'files'),
        stat(mb(s.bytes), 'read'),
        stat(num(s.infected), 'detections', s.infected > 0),
        stat(`${Math.round(Number(s.seconds) || 0)} s`, 'time'));
      let current = s.current || '';
      if (!current && s.listing && !s.found && Number(s.seconds) > 3 && ov && ov.os === 'macos') {
        current = 'Waiting on macOS: if it asks whether Quorlith may open a folder, answer the prompt and the scan carries on.';
      }
      $('current').textContent = current;
      arm('scan', scanTick, view === 'scan' ? 400 : 1500);
    }
    renderReport(s.report || null, running);
  }

  function renderReport(r, running) {
    lastReport = r;
    const area = $('result');
    if (running) return;
    if (!r) { fill(area); return; }
    const results = Array.isArray(r.results) ? r.results : [];
    const hits = results.filter((f) => f && Array.isArray(f.detections) && f.detections.length > 0);
    const errors = results.filter((f) => f && f.error && !(Array.isArray(f.detections) && f.detections.length));

    let cls = 'clean';
    let tag = 'CLEAN';
    if (r.cancelled) { cls = 'stopped'; tag = 'STOPPED'; }
    else if (hits.length) { cls = 'hit'; tag = `${hits.length} FOUND`; }
    let text = r.scheduled_slot != null ? `Scheduled ${slotName(r.scheduled_slot)} · ` : '';
    text += `${plural(r.files_scanned, 'file', 'files')}, ${mb(r.bytes_scanned)} in ${(Number(r.seconds) || 0).toFixed(1)} s`;
    if (r.cancelled) text += '. Stopped before every file was scanned.';
    text += ` · ${when(r.started_unix)}`;
    const out = [h('div', { class: `verdict ${cls}` }, h('span', { class: 'tag', text: tag }), h('p', { text }))];

    if (hits.length) {
      const rows = [];
      for (const f of hits) {
        const third = [];
        if (f.quarantined) {
          third.push(h('span', { class: 'ok', text: 'in vault' }), h('span', { class: 'eng', text: f.quarantined }));
        } else {
          third.push(h('button', { class: 'ghost small', 'data-q': f.path, text: 'MOVE TO VAULT', on: { click: () => moveToVault(f.path) } }));
        }
        if (ai.runtime) {
          third.push(h('button', { class: 'ghost small', 'data-x': f.path, text: 'EXPLAIN', disabled: ai.busy != null, on: { click: () => explain(f.path) } }));
        }
        rows.push(h('tr', null,
          h('td', null, h('code', { text: f.path }),
            h('span', { class: 'eng', text: f.sha256 ? `sha256 ${String(f.sha256).slice(0, 16)}…` : '' })),
          h('td', null, f.detections.map((d) => detHtml(d, true))),
          h('td', { class: 'num' }, third)));
        rows.push(explainRow(f.path));
      }
      out.push(h('div', { class: 'card' }, h('table', null,
        h('thead', null, h('tr', null, h('th', { text: 'FILE' }), h('th', { text: 'DETECTION' }), h('th'))),
        h('tbody', null, rows))));
    }

    const phrases = [];
    if (r.files_skipped > 0) phrases.push(`${plural(r.files_skipped, 'file', 'files')} skipped (too large or unreadable)`);
    if (r.unreadable_folders > 0) {
      phrases.push(`${plural(r.unreadable_folders, 'folder', 'folders')} could not be opened, so ${r.unreadable_folders === 1 ? 'its' : 'their'} files were not scanned`);
    }
    if (r.cloud_only > 0) phrases.push(`${plural(r.cloud_only, 'file is', 'files are')} kept only in the cloud and not downloaded or scanned`);
    if (phrases.length || errors.length) {
      const items = [...(r.unreadable_samples || []), ...errors.slice(0, 30).map((f) => `${f.path}: ${f.error}`)];
      out.push(h('details', null,
        h('summary', { text: phrases.length ? phrases.join(' · ') : plural(errors.length, 'error', 'errors') }),
        h('ul', null, items.map((t) => h('li', { text: t })))));
    }
    out.push(h('details', null, h('summary', { text: 'Engines used' }),
      h('ul', null, (r.engines || []).map((t) => h('li', { text: t })))));
    fill(area, out);
  }

  function explainRow(path) {
    const x = ai.explained && Object.prototype.hasOwnProperty.call(ai.explained, path) ? ai.explained[path] : null;
    let cell;
    if (x) {
      cell = [h('div', { class: 'ai-banner', text: x.banner }), h('div', { class: 'ai-text', text: x.text }),
        h('span', { class: 'eng', text: `${x.model} on this computer · ${(Number(x.seconds) || 0).toFixed(1)} s` })];
    } else if (ai.pending === path && ai.busy != null) {
      cell = h('span', { class: 'dim', text: `${ai.busy}… The first answer loads the model, which takes a few seconds more.` });
    } else {
      return null;
    }
    return h('tr', null, h('td', { class: 'explain', colspan: 3 }, cell));
  }

  async function moveToVault(path) {
    let id;
    try { id = await call('quarantine_file', { path }); } catch { return; }
    toast(`Moved to the vault as ${id}`);
    scanTick();
    ovTick();
  }

  async function explain(path) {
    ai.pending = path;
    try {
      await invoke('ai_explain', { path });
    } catch (e) {
      ai.pending = null;
      toast(e, true);
      if (String(e).includes('MODELS')) go('models');
      return;
    }
    ai.started = true;
    aiTick(true);
  }

  $('eicar').addEventListener('click', async () => {
    let a;
    try { a = await call('eicar_folder'); } catch { return; }
    const code = (t) => h('code', { text: t });
    const note = $('eicar-note');
    fill(note, 'Wrote ', code('quorlith-test-file.txt'), a.eicar ? [' and ', code('eicar.com')] : null,
      ' to ', code(a.dir), '; a quick scan covers that folder. ',
      'The Quorlith test file is our own: a signature built into Quorlith flags it, and no other antivirus is meant to. ',
      a.eicar ? 'EICAR is the standard harmless test file every antivirus detects. '
        : [code('eicar.com'), ` could not be written (${a.eicar_error || 'refused'}): another antivirus stopped it, which is that antivirus working.`]);
    note.hidden = false;
  });

  // ---- local model job ----

  async function aiTick(forced) {
    disarm('ai');
    let a;
    try { a = await invoke('ai_status'); } catch { return; }
    a = a && typeof a === 'object' ? a : {};
    const busy = a.busy == null ? null : a.busy;
    // A job started by this page counts as running even if it ended before this first look.
    const ended = (ai.busy != null || ai.started) && busy == null;
    if (busy != null || ended) ai.started = false;
    ai.busy = busy;
    ai.explained = a.explained && typeof a.explained === 'object' ? a.explained : {};
    ai.model = a.model == null ? null : a.model;
    ai.runtime = a.runtime_found === true;
    if (ended) {
      if (a.error) toast(a.error, true);
      ai.pending = null;
      if (view === 'models') modelsLoad();
    }
    if (view === 'models') drawModelJob(a);
    if (busy != null || forced) arm('ai', () => aiTick(false), 700);
    if (lastReport && view === 'scan' && $('scan-stop').hidden) renderReport(lastReport, false);
  }

  // ---- schedule panel ----

  async function schedTick() {
    disarm('sched');
    let st;
    try { st = await invoke('schedule_status'); } catch { return; }
    renderSched(st);
    arm('sched', schedTick, view === 'scan' ? 5000 : 30000);
  }

  function schedText(s) {
    if (!s || !s.on) return 'OFF';
    const every = s.every === 'week' ? `EVERY ${String(DAYS[s.weekday] || '').toUpperCase()}` : 'EVERY DAY';
    return `${every} AT ${two(s.hour)}:${two(s.minute)} · ${String(s.kind).toUpperCase()}`;
  }

  function renderSched(st) {
    st = st && typeof st === 'object' ? st : {};
    const s = st.schedule || { on: false, every: 'day', weekday: 6, hour: 3, minute: 0, kind: 'quick', quarantine: false, catch_up: true };
    const sum = $('s-sum');
    sum.textContent = schedText(st.schedule) + (st.next_unix != null ? ` · NEXT ${slotName(st.next_unix).toUpperCase()}` : '');
    sum.className = s.on ? 'on' : 'dim';
    $('s-switch').setAttribute('aria-pressed', s.on ? 'true' : 'false');
    if (!$('s-form').contains(document.activeElement)) {
      $('s-every').value = s.every;
      $('s-day').value = String(s.weekday);
      $('s-time').value = `${two(s.hour)}:${two(s.minute)}`;
      $('s-kind').value = s.kind;
    }
    $('s-day').hidden = !(s.every === 'week' || $('s-every').value === 'week');
    $('s-catch').checked = !!s.catch_up;
    $('s-q').checked = !!s.quarantine;
    $('s-zone').textContent = `Times are this computer's: ${st.zone == null ? '' : st.zone}.`;
    const wait = $('s-wait');
    if (st.waiting) {
      wait.textContent = `The ${slotName(st.due_slot)} scan is due: ${st.waiting}.`;
      wait.hidden = false;
    } else {
      wait.textContent = '';
      wait.hidden = true;
    }
    const runs = Array.isArray(st.runs) ? st.runs : [];
    if (runs.length && $('scan-stop').hidden
      && (!lastReport || (lastReport.started_unix || 0) < (runs[0].started_unix || 0))) scanTick();
    if (!runs.length) {
      fill($('s-runs'), h('p', { class: 'empty dim', text: 'No scheduled scans have run yet.' }));
      return;
    }
    const rows = runs.map((r) => {
      const slot = h('td', null, slotName(r.slot_unix),
        r.started_unix - r.slot_unix > 600 ? h('span', { class: 'eng', text: `ran ${slotName(r.started_unix)}` }) : null);
      if (r.state === 'running') {
        return h('tr', null, slot, h('td', { text: r.kind }), h('td', { colspan: 3, class: 'dim', text: 'running now' }));
      }
      if (r.state === 'interrupted') {
        return h('tr', null, slot, h('td', null, `${r.kind} `, h('span', { class: 'bad', text: 'interrupted' })),
          h('td', { colspan: 3, class: 'bad', text: 'Quorlith closed before this scan finished; nothing from it was kept. The next slot runs as usual.' }));
      }
      const missed = [];
      if (r.unreadable_folders > 0) missed.push(`${plural(r.unreadable_folders, 'folder', 'folders')} unreadable`);
      if (r.skipped > 0) missed.push(`${plural(r.skipped, 'file', 'files')} skipped`);
      if (r.cloud_only > 0) missed.push(`${plural(r.cloud_only, 'file', 'files')} in the cloud only`);
      if (r.errors > 0) missed.push(plural(r.errors, 'error', 'errors'));
      return h('tr', null, slot,
        h('td', null, r.kind, r.cancelled ? [' ', h('span', { class: 'bad', text: 'stopped' })] : null),
        h('td', { class: 'num', text: num(r.files) }),
        h('td', { class: 'num' }, r.found > 0
          ? [h('span', { class: 'bad', text: num(r.found) }), r.in_vault > 0 ? h('span', { class: 'eng', text: `${num(r.in_vault)} in vault` }) : null]
          : h('span', { class: 'ok', text: '0' })),
        h('td', null, missed.length ? h('span', { class: 'bad', text: missed.join(' · ') }) : h('span', { class: 'dim', text: 'none' })));
    });
    fill($('s-runs'), h('table', null,
      h('thead', null, h('tr', null, ['SLOT', 'SCAN', 'FILES', 'FOUND', 'NOT SCANNED'].map((t) => h('th', { text: t })))),
      h('tbody', null, rows)));
  }

  async function schedSave(on) {
    const [hh, mm] = ($('s-time').value || '03:00').split(':');
    const schedule = {
      on,
      every: $('s-every').value,
      weekday: Number($('s-day').value),
      hour: Number(hh),
      minute: Number(mm),
      kind: $('s-kind').value,
      quarantine: $('s-q').checked,
      catch_up: $('s-catch').checked,
    };
    let st;
    try { st = await call('schedule_set', { schedule }); } catch { return; }
    renderSched(st);
  }
  $('s-switch').addEventListener('click', () => schedSave($('s-switch').getAttribute('aria-pressed') !== 'true'));

  // Typed digits fill the time as typed, the hour then the minute: "1147" is 11:47, "930" is
  // 09:30. The engine's own field stays in the hour once it is full (there "1147" became 23:00),
  // so the page takes the digits itself. `digits` holds the time typed so far as "H", "HH",
  // "HHM" or "HHMM"; a digit that would make no time is ignored.
  function typeDigit(digits, d) {
    if (digits.length === 0) return d > '2' ? `0${d}` : d;
    if (digits.length === 1) return Number(digits + d) > 23 ? digits : digits + d;
    if (digits.length === 2) return d > '5' ? `${digits}0${d}` : digits + d;
    return digits + d;
  }
  // A complete time saves at once; one typed in part when the field loses the focus. Tab, the
  // right arrow or ":" after the hour go on to the minute, as the field's own focus does; any
  // other key or a click starts again at the hour.
  const timeField = $('s-time');
  let typedDigits = '';
  let typedUnsaved = false;
  const saveTyped = () => {
    typedUnsaved = false;
    timeField.dispatchEvent(new Event('change'));
  };
  timeField.addEventListener('focus', () => { typedDigits = ''; });
  timeField.addEventListener('mousedown', () => { typedDigits = ''; });
  timeField.addEventListener('blur', () => { if (typedUnsaved) saveTyped(); });
  timeField.addEventListener('keydown', (e) => {
    const toMinute = ['Tab', 'ArrowRight', ':'].includes(e.key) && !e.shiftKey;
    if (toMinute && typedDigits.length > 0 && typedDigits.length < 3) {
      typedDigits = typedDigits.padStart(2, '0');
      if (e.key === ':') e.preventDefault();
      return;
    }
    if (!/^[0-9]$/.test(e.key) || e.ctrlKey || e.metaKey || e.altKey) {
      typedDigits = '';
      return;
    }
    e.preventDefault();
    typedDigits = typeDigit(typedDigits, e.key);
    const minute = typedDigits.length > 2 ? typedDigits.slice(2).padStart(2, '0') : (timeField.value.split(':')[1] || '00');
    timeField.value = `${typedDigits.slice(0, 2).padStart(2, '0')}:${minute}`;
    typedUnsaved = true;
    if (typedDigits.length === 4) {
      typedDigits = '';
      saveTyped();
    }
  });
  for (const id of ['s-every', 's-day', 's-time', 's-kind', 's-catch', 's-q']) {
    $(id).addEventListener('change', () => {
      $('s-day').hidden = $('s-every').value !== 'week';
      schedSave($('s-switch').getAttribute('aria-pressed') === 'true');
    });
  }

  // ---- WATCH screen ----

  async function watchTick() {
    disarm('watch');
    let w;
    try { w = await invoke('watch_status'); } catch { return; }
    renderWatch(w);
    if (view === 'watch') arm('watch', watchTick, 1000);
  }

  function renderWatch(w) {
    w = w && typeof w === 'object' ? w : {};
    $('w-switch').setAttribute('aria-pressed', w.on ? 'true' : 'false');
    const state = $('w-state');
    state.textContent = w.running ? 'ON' : w.on ? 'STARTING' : 'OFF';
    state.className = w.running ? 'big on' : 'big';
    $('w-q').checked = !!w.quarantine;
    const folders = Array.isArray(w.folders) ? w.folders : [];
    fill($('w-folders'), folders.length
      ? folders.map((f) => h('li', null, h('code', { text: f }),
        h('button', { class: 'x', 'data-rm': f, text: 'REMOVE', on: { click: () => watchAction('watch_remove_folder', { folder: f }) } })))
      : h('li', { class: 'dim', text: 'No folders.' }));
    $('w-count').textContent = w.running ? `${num(w.scanned)} files scanned since ${when(w.since_unix)}` : '';
    const events = Array.isArray(w.events) ? w.events : [];
    const rows = events.map((ev) => {
      const r = (ev && ev.result) || {};
      let last = h('span', { class: 'dim', text: 'left in place' });
      if (r.quarantined) last = h('span', { class: 'ok', text: 'in vault' });
      else if (r.error) last = h('span', { class: 'bad', text: r.error });
      return h('tr', null,
        h('td', { class: 'num', text: new Date(ev.unix * 1000).toLocaleTimeString() }),
        h('td', null, h('code', { text: r.path })),
        h('td', null, (r.detections || []).map((d) => detHtml(d, false))),
        h('td', { class: 'num' }, last));
    });
    fill($('w-events'),
      w.error ? h('p', { class: 'bad', text: w.error }) : null,
      events.length
        ? h('table', null, h('thead', null, h('tr', null, ['WHEN', 'FILE', 'DETECTION', ''].map((t) => h('th', { text: t })))),
          h('tbody', null, rows))
        : h('p', { class: 'empty', text: 'Nothing caught.' }));
  }

  async function watchAction(name, args) {
    let w;
    try { w = await call(name, args); } catch { return false; }
    renderWatch(w);
    return true;
  }
  $('w-switch').addEventListener('click', async () => {
    const on = $('w-switch').getAttribute('aria-pressed') !== 'true';
    if (await watchAction('watch_set', { on, quarantine: $('w-q').checked })) ovTick();
  });
  $('w-q').addEventListener('change', () => watchAction('watch_set', {
    on: $('w-switch').getAttribute('aria-pressed') === 'true', quarantine: $('w-q').checked,
  }));
  $('w-add').addEventListener('click', async () => {
    let picked;
    try { picked = await call('pick_folder'); } catch { return; }
    if (picked !== null && picked !== undefined) watchAction('watch_add_folder', { folder: picked });
  });

  // ---- VAULT screen ----

  async function vaultLoad() {
    let v;
    try { v = await call('vault_list'); } catch { return; }
    v = v && typeof v === 'object' ? v : {};
    const items = (Array.isArray(v.items) ? v.items : []).map((it, i) => [it, i])
      .sort((a, b) => (b[0].quarantined_unix || 0) - (a[0].quarantined_unix || 0) || a[1] - b[1])
      .map(([it]) => it);
    const dirLine = h('p', { class: 'dim' }, 'Vault folder: ', h('code', { text: v.dir }));
    const warnings = (Array.isArray(v.warnings) ? v.warnings : []).map((w) => h('p', { class: 'bad', text: w }));
    if (!items.length) {
      fill($('vault'), h('div', { class: 'empty' }, h('b', { text: 'EMPTY' }), 'Nothing is in the vault.'), warnings, dirLine);
      return;
    }
    const rows = items.map((it) => h('tr', null,
      h('td', null, h('code', { text: it.original_path }), h('span', { class: 'eng', text: it.id })),
      h('td', null, (it.detections || []).map((d) => detHtml(d, false))),
      h('td', { class: 'num', text: `${num(it.size)} B` }),
      h('td', { class: 'num', text: when(it.quarantined_unix) }),
      h('td', { class: 'num' },
        h('button', { class: 'ghost small', 'data-r': it.id, text: 'RESTORE', on: { click: () => vaultRestore(it) } }),
        h('button', { class: 'ghost small', 'data-d': it.id, 'data-p': it.original_path, text: 'DELETE', on: { click: () => vaultDelete(it) } }))));
    fill($('vault'), h('div', { class: 'card' }, h('table', null,
      h('thead', null, h('tr', null, ['FILE', 'DETECTION', 'SIZE', 'MOVED', ''].map((t) => h('th', { text: t })))),
      h('tbody', null, rows))), warnings, dirLine);
  }

  async function vaultRestore(it) {
    if (!await confirmBox('RESTORE FILE', 'Put this file back where it was? It was moved here because of a detection. Restore never overwrites a file that is there now.', 'RESTORE')) return;
    let to;
    try { to = await call('vault_restore', { id: it.id }); } catch { return; }
    toast(`Restored to ${to}`);
    vaultLoad();
    ovTick();
  }

  async function vaultDelete(it) {
    if (!await confirmBox('DELETE FOR GOOD', `Delete ${it.original_path} from the vault? This cannot be undone.`, 'DELETE')) return;
    try { await call('vault_delete', { id: it.id }); } catch { return; }
    toast('Deleted for good');
    vaultLoad();
    ovTick();
  }

  // ---- SIGNATURES screen ----

  const ENGINE_SOURCE = 'https://www.clamav.net/downloads';
  let sigsWasRunning = false;
  // Key-value grid: pairs of [key, value nodes]; pairs with a null value are left out.
  const kv = (pairs) => h('div', { class: 'kv' },
    pairs.filter(([, v]) => v !== null).map(([k, v]) => [h('span', { text: k }), h('span', null, v)]));
  // The system's ClamAV package is the normal source here and shows plainly; a tool named by a
  // variable is flagged.
  const sourceFlag = (source) => (source === 'bundled' ? 'flag ok' : source === 'system package' ? 'flag' : 'flag bad');
  const emptyBox = (head, body) => h('div', { class: 'empty' }, h('b', { text: head }), body);

  async function sigsTick() {
    disarm('sigs');
    let u;
    try { u = await invoke('update_status'); } catch { return; }
    u = u && typeof u === 'object' ? u : {};
    const running = u.running === true;
    const dbs = Array.isArray(u.signatures) ? u.signatures : [];
    fill($('sigs'), dbs.length
      ? h('table', null,
        h('thead', null, h('tr', null, ['DATABASE', 'VERSION', 'SIGNATURES', 'BUILT'].map((t) => h('th', { text: t })))),
        h('tbody', null, dbs.map((d) => h('tr', null, h('td', null, h('code', { text: d.file })),
          h('td', { class: 'num', text: d.version }), h('td', { class: 'num', text: num(d.signatures) }), h('td', { text: d.built })))))
      : emptyBox('NO SIGNATURES YET', running
        ? 'Getting them now: about 115 MB the first time, then small daily updates.'
        : 'Quorlith gets them by itself each time it opens, about 115 MB the first time. Update now fetches them straight away.'));

    const r = u.rules;
    fill($('rules'), r ? kv([
      ['package', ['YARA Forge core, release ', h('code', { text: r.release }), ` · checked ${when(r.checked_unix)}`]],
      ['rules', `${num(r.rules_kept)} of ${num(r.rules_in_package)}: only rules whose licence lets Quorlith use them. ${num(r.dropped_no_license)} carry no licence and are left out.`],
      ['licences', Object.entries(r.kept_by_license || {}).map(([name, n]) => `${name} ${num(n)}`).join(' · ')],
      ['credits', 'YARA Forge gathers the rules from their authors; each match shows the rule\'s author and licence. The file keeps every source\'s credits.'],
    ]) : emptyBox('NO RULES YET', 'Quorlith gets YARA Forge\'s rules with the signatures, a small download.'));

    const load = u.load || null;
    if (load && load.state === 'ready') {
      fill($('loaded'), h('ul', null, (load.lines || []).map((l) => h('li', { text: l }))),
        load.index != null ? h('p', { class: 'dim', text: `index: ${load.index}` }) : null,
        h('p', { class: 'dim', text: `loaded in ${(Number(load.seconds) || 0).toFixed(2)} s` }),
        (load.warnings || []).map((w) => h('p', { class: 'bad', text: w })));
    } else {
      fill($('loaded'), h('p', null, loadLine(load), load && load.error != null ? `: ${load.error}` : null));
    }

    const last = u.last;
    const up = u.updater;
    fill($('updater'), kv([
      ['last run', last ? [`${when(last.finished_unix)} `, h('span', { class: last.outcome === 'failed' ? 'flag bad' : 'flag ok',
        text: String(last.outcome).replace(/-/g, ' ').toUpperCase() })] : 'never'],
      ['said', last && last.summary ? h('code', { class: 'said', text: last.summary }) : null],
      ['updater', up ? [h('code', { text: up.path }), h('span', { class: sourceFlag(up.source),
        text: String(up.source).toUpperCase() })] : h('span', { class: 'bad', text: 'not found' })],
      ['updates', 'By themselves when Quorlith opens, and every six hours while it stays open, at most once an hour. Each database\'s digital signature is checked before it replaces the old one. YARA rules are checked once a day and installed only when they match the digest GitHub records for them.'],
      ['credits', `Signatures and the full engine come from ClamAV, by Cisco Talos, under the GPL-2.0. Their licences are in Quorlith's app folder, and the engine's source is at ${ENGINE_SOURCE}.`],
      ['for', 'For everyone who keeps a relative\'s computer clean on a Sunday afternoon.'],
    ]));

    const btn = $('u-go');
    btn.disabled = running;
    btn.textContent = running ? 'UPDATING…' : 'UPDATE NOW';
    const lines = Array.isArray(u.lines) ? u.lines : [];
    if (lines.length) {
      const log = $('u-log');
      log.textContent = lines.join('\n');
      log.hidden = false;
      log.scrollTop = log.scrollHeight;
    }
    if (running) arm('sigs', sigsTick, 500);
    else if (view === 'sigs') arm('sigs', sigsTick, 2500);
    if (sigsWasRunning && !running) ovTick();
    sigsWasRunning = running;
  }

  $('u-go').addEventListener('click', async () => {
    try { await call('update_start'); } catch { return; }
    sigsTick();
  });

  // ---- MODELS screen ----

  let runtimeRunning = false;

  async function modelsLoad() {
    fill($('models'), h('span', { class: 'dim', text: 'Checking this machine…' }));
    let m;
    try { m = await call('models'); } catch { return; }
    m = m && typeof m === 'object' ? m : {};
    const hw = m.hardware || {};
    const gpus = Array.isArray(hw.gpus) ? hw.gpus : [];
    fill($('hw'), kv([
      ['this machine', `${hw.cpu || 'processor name not reported'} · ${hw.cores} cores · ${gb(hw.ram_bytes)} memory${hw.apple_silicon ? ' (unified with the GPU)' : ''}`],
      ['graphics', gpus.length ? gpus.map((g) => `${g.name}${g.vram_bytes ? ` ${gb(g.vram_bytes)}` : g.unified ? ' (shares memory)' : ''}`).join(', ') : 'none found'],
      ['budget', `${gb(m.gpu_budget)} on the GPU · ${gb(m.cpu_budget)} on the processor`],
    ]));

    const installed = Array.isArray(m.installed) ? m.installed : [];
    const theirs = Array.isArray(m.in_your_ollama) ? m.in_your_ollama : [];
    const rt = m.runtime || {};
    const busy = m.busy != null;
    const FIT = { gpu: ['GPU', 'ok'], cpu: ['processor, slow', 'dim'], 'too-big': ['too big', 'bad'] };
    const rows = (Array.isArray(m.models) ? m.models : []).map((x) => {
      const pick = x.name === m.pick;
      const [fitText, fitClass] = FIT[x.fit] || [x.fit, null];
      let here;
      if (installed.includes(x.name)) here = h('span', { class: 'ok', text: 'installed' });
      else if (x.permissive && x.fit !== 'too-big' && rt.binary) {
        here = theirs.includes(x.name)
          ? h('button', { class: 'ghost small', 'data-copy-model': x.name, text: 'COPY FROM YOUR OLLAMA', disabled: busy, on: { click: () => getModel(x, true) } })
          : h('button', { class: 'ghost small', 'data-get-model': x.name, 'data-size': x.download_bytes, text: 'GET', disabled: busy, on: { click: () => getModel(x, false) } });
      } else here = h('span', { class: 'dim', text: 'no' });
      return h('tr', null,
        h('td', null, pick ? h('b', { class: 'ok', text: '▸ ' }) : null, h('code', { text: x.name }),
          pick ? h('span', { class: 'eng', text: 'our pick for this machine' }) : null),
        h('td', { class: 'num', text: gb(x.download_bytes) }),
        h('td', { class: 'num', text: gb(x.need_bytes) }),
        h('td', null, h('span', { class: fitClass, text: fitText })),
        h('td', null, x.license, x.permissive === false ? h('span', { class: 'eng', text: 'own terms, never the default' }) : null),
        h('td', null, here));
    });
    fill($('models'), h('table', null,
      h('thead', null, h('tr', null, ['MODEL', 'DOWNLOAD', 'NEEDS', 'RUNS ON', 'LICENCE', 'HERE'].map((t) => h('th', { text: t })))),
      h('tbody', null, rows)));

    runtimeRunning = rt.running === true;
    fill($('rt'),
      h('div', { class: 'cardhead' }, h('h2', { text: 'PRIVATE RUNTIME' }), h('span', null,
        rt.binary ? h('button', { class: 'ghost small', id: 'rt-toggle', text: runtimeRunning ? 'STOP' : 'START', disabled: busy, on: { click: toggleRuntime } }) : null,
        ' ', runtimeRunning ? h('span', { class: 'ok', text: 'RUNNING' }) : h('span', { class: 'dim', text: 'NOT RUNNING' }))),
      h('div', { class: 'bar ai-bar', id: 'ai-progress', hidden: true }, h('i'), h('span')),
      m.error ? h('p', { class: 'bad', text: m.error }) : null,
      kv([
        ['runtime', rt.binary ? [h('code', { text: rt.binary }), h('span', { class: 'flag', text: String(rt.binary_source).toUpperCase() })]
          : h('span', { class: 'dim', text: 'not found in this copy of Quorlith' })],
        ['address', [h('code', { text: rt.url }), ' (this machine only)']],
        ['models in', h('code', { text: rt.models_dir })],
        ['installed', installed.length ? installed.join(', ') : 'none'],
        ['explains with', h('span', { id: 'ai-model' })],
      ]),
      h('p', { class: 'dim', text: 'Nothing downloads unless you click GET. COPY takes a model you already have in your own Ollama, without downloading it again. The runtime stops when Quorlith quits.' }));
    drawModelJob(m);
  }

  // The progress bar and the "explains with" value follow every model-job answer.
  function drawModelJob(a) {
    const model = $('ai-model');
    if (model) fill(model, ai.model ? h('code', { text: ai.model }) : h('span', { class: 'dim', text: 'no model yet: GET or COPY one above' }));
    const bar = $('ai-progress');
    if (!bar) return;
    if (a.busy == null) { bar.hidden = true; return; }
    bar.hidden = false;
    const pct = a.total ? Math.min(100, (a.done / a.total) * 100) : 0;
    bar.querySelector('i').style.width = `${pct.toFixed(1)}%`;
    bar.querySelector('span').textContent = a.busy + (a.total ? ` · ${gb(a.done)} of ${gb(a.total)}` : '');
  }

  async function toggleRuntime() {
    try { await call(runtimeRunning ? 'ai_stop' : 'ai_start'); } catch { return; }
    if (!runtimeRunning) ai.started = true;
    aiTick(true);
    setTimeout(modelsLoad, 1500);
  }

  async function getModel(x, copy) {
    if (!copy && !await confirmBox('DOWNLOAD MODEL',
      `Download ${x.name} (${gb(x.download_bytes)}) from Ollama's model library into Quorlith's own folder?`, 'DOWNLOAD')) return;
    try { await call('ai_get_model', { model: x.name, copy }); } catch { return; }
    ai.started = true;
    aiTick(true);
  }

  // ---- start-up ----

  ovTick();
  setInterval(ovTick, 2500);
  showPlan();
  scanTick();
  aiTick();
  schedTick();
})();
