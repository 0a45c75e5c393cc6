#pragma once
// A network namespace of its own, joined to the test's by a veth pair, so
// that a server inside is a host apart: reached only over that link, which
// the test can take down and up again. Needs root (tests run under nsrun).

#include <sys/types.h>

#include <memory>
#include <string>

namespace testsupport {

class VethNamespace {
 public:
  // `name` (at most 11 characters) names the link ends "<name>-h" (the
  // test's end, at hostAddress) and "<name>-n" (at peerAddress), both /24.
  // Aborts the test program when it cannot be made.
  static std::unique_ptr<VethNamespace> Create(std::string name, std::string hostAddress, std::string peerAddress);
  ~VethNamespace();  // removes the link and ends the namespace's holder
  VethNamespace(const VethNamespace&) = delete;
  VethNamespace& operator=(const VethNamespace&) = delete;

  // A command prefix that runs a command inside the namespace.
  std::string Enter() const;
  // Takes the test's end of the link down or up; up waits until the link
  // carries again.
  void SetLink(bool up);
  const std::string& peerAddress() const { return peerAddress_; }

 private:
  VethNamespace(std::string name, std::string hostAddress, std::string peerAddress);
  std::string name_;
  std::string hostAddress_;
  std::string peerAddress_;
  pid_t holder_ = -1;  // a process that keeps the namespace alive
};

}  // namespace testsupport
