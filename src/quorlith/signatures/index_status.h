// What happened to the signature index during one load.
#pragma once

#include <filesystem>
#include <string>

namespace quorlith::index {

struct IndexStatus {
  enum class Form { Used, Built, NotUsed, Off };

  Form form = Form::Off;
  std::string reason;          // Built, NotUsed
  std::filesystem::path path;  // Used, Built: the index file

  static IndexStatus used(std::filesystem::path path) { return {Form::Used, {}, std::move(path)}; }
  static IndexStatus built(std::string reason, std::filesystem::path path) {
    return {Form::Built, std::move(reason), std::move(path)};
  }
  static IndexStatus not_used(std::string reason) { return {Form::NotUsed, std::move(reason), {}}; }
  static IndexStatus off() { return {}; }

  // "used {path}", "built ({reason}) {path}", "not used ({reason}); signatures held in memory",
  // "off; signatures held in memory".
  std::string text() const;

  friend bool operator==(const IndexStatus&, const IndexStatus&) = default;
};

}  // namespace quorlith::index
