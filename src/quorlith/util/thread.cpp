/*
 * Runs work on detached threads, where an escaping exception would end the program, so the body's
 * exceptions are caught and turned into text by current_failure.
 */
#include "quorlith/util/thread.h"

#include <system_error>
#include <thread>

namespace quorlith::util {

std::string current_failure() {
  try {
    // Rethrows the exception being handled to learn its type; with none in flight this would call
    // std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

Result<void> start_thread(std::function<void()> body, std::function<void(std::string_view)> on_error) {
  try {
    std::thread([body = std::move(body), on_error = std::move(on_error)] {
      auto report = [&](std::string_view text) {
        try {
          if (on_error) on_error(text);
        } catch (...) {
          // The report itself failing must not end the program either.
        }
      };
      try {
        body();
      } catch (...) {
        report(current_failure());
      }
    }).detach();
  } catch (const std::system_error& e) {
    return fail(errno_error("cannot start a thread", e.code().value()));
  }
  return {};
}

}  // namespace quorlith::util
