#pragma once
// What one connection answers when the server asks for the file of a
// LOAD DATA LOCAL INFILE: only bytes the caller offered for that statement,
// never a file, and a refusal when none are offered.

#include <mysql.h>

#include <string_view>

namespace sql::detail {

class LocalData {
 public:
  // Makes `mysql` answer such requests from `self`, which outlives it.
  static void Install(MYSQL* mysql, LocalData* self);
  void Offer(std::string_view bytes) {
    bytes_ = bytes;
    offered_ = true;
  }
  void Withdraw() {
    bytes_ = {};
    offered_ = false;
  }

 private:
  static int Init(void** handle, const char* file, void* self);
  static int Read(void* handle, char* buffer, unsigned int length);
  static void End(void* handle);
  static int Error(void* handle, char* message, unsigned int length);

  std::string_view bytes_;
  bool offered_ = false;
};

}  // namespace sql::detail
