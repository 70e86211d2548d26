#include <algorithm>
#include <optional>

#include "quorlith/util/digest.h"
#include "quorlith/util/hex.h"
#include "quorlith/util/utf8.h"
#include "quorlith/vault/quarantine.h"

namespace quorlith::quarantine {

using util::Json;

namespace {

// The exact bytes of a path that is not UTF-8, beside its text.
constexpr std::string_view kPathBytesKey = "original_path_bytes";

// The bytes of lower-case hex text; none for anything else.
std::optional<std::string> from_lower_hex(std::string_view hex) {
  if (!util::is_lower_hex(hex, hex.size())) return std::nullopt;
  return util::from_hex(hex);
}

// Part of the vault format: changing it makes every existing content file unreadable.
constexpr std::string_view kKeystreamLabel = "quorlith-vault1";
static_assert(kKeystreamLabel.size() == 15);

}  // namespace

bool valid_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

void keystream(std::string_view id, std::span<char> bytes) {
  if (bytes.empty()) return;
  std::string seed(kKeystreamLabel);
  seed += id;
  util::Digest digest(util::DigestKind::Sha256);
  digest.update(seed);
  std::string block = digest.finish();
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % 32 == 0) {
      digest.reset();
      digest.update(block);
      block = digest.finish();
    }
    bytes[i] = static_cast<char>(bytes[i] ^ block[i % 32]);
  }
}

Result<Json> to_json(const Item& item) {
  // The record must name the exact bytes of the path it restores to; the text alone would not.
  const std::string& path = item.original_path.native();
  Json out = Json::object();
  out["id"] = util::text(item.id);
  out["original_path"] = util::text(path);
  if (!util::is_utf8(path)) out[std::string(kPathBytesKey)] = util::to_hex(path);
  out["sha256"] = util::text(item.sha256);
  out["size"] = item.size;
  out["detections"] = scan::to_json(item.detections);
  out["quarantined_unix"] = item.quarantined_unix;
  out["mode"] = item.mode ? Json(*item.mode) : Json(nullptr);
  out["owner"] = item.owner ? Json(*item.owner) : Json(nullptr);
  out["group"] = item.group ? Json(*item.group) : Json(nullptr);
  return out;
}

Result<std::string> write_record(const Item& item) {
  QUORLITH_ASSIGN_OR_RETURN(auto json, to_json(item));
  return util::to_pretty(json);
}

Result<Item> read_record(std::string_view bytes) {
  QUORLITH_ASSIGN_OR_RETURN(auto json, util::parse_json(bytes));
  QUORLITH_ASSIGN_OR_RETURN(auto fields, util::Fields::of(json));
  Item item;
  std::string original;
  std::optional<std::string> original_bytes;
  auto detections_json = fields.get("detections");
  Result<std::vector<scan::Detection>> detections =
      detections_json ? scan::detections_from_json(**detections_json) : std::unexpected(detections_json.error());
  QUORLITH_TRY(util::first_error({
      util::read_into(fields.str("id"), item.id),
      util::read_into(fields.str("original_path"), original),
      util::read_into(fields.opt_str(kPathBytesKey), original_bytes),
      util::read_into(fields.str("sha256"), item.sha256),
      util::read_into(fields.u64("size"), item.size),
      util::read_into(std::move(detections), item.detections),
      util::read_into(fields.u64("quarantined_unix"), item.quarantined_unix),
      util::read_into(fields.opt_u32("mode"), item.mode),
      util::read_into(fields.opt_u32("owner"), item.owner),
      util::read_into(fields.opt_u32("group"), item.group),
  }));
  if (original_bytes) {
    auto bytes = from_lower_hex(*original_bytes);
    if (!bytes) return fail("{} is not lower-case hex", kPathBytesKey);
    original = std::move(*bytes);
  }
  // A path with a NUL byte would name a different file once handed to the system.
  if (original.find('\0') != std::string::npos) return fail("original_path contains a NUL character");
  item.original_path = std::move(original);
  return item;
}

}  // namespace quorlith::quarantine
