/*
 * Makes a second network namespace, kept open by a forked child that only sleeps, and joins it to
 * the test's own by a veth pair. The child comes first, because the peer end is created straight
 * into its namespace by pid and Enter reaches that namespace through the same pid. SetLink then
 * switches only the test's end, and the destructor removes the pair before it kills and reaps the
 * child.
 */
#include "support/veth_namespace.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/test_servers.h"
#include "support/wait_until.h"

namespace testsupport {
namespace {

[[noreturn]] void Abort(const std::string& what) {
  fprintf(stderr, "veth namespace: %s\n", what.c_str());
  std::abort();
}

void MustRun(const std::string& command) {
  if (Shell(command + " >/dev/null 2>&1") != 0) Abort("failed: " + command);
}

// A child in a new network namespace that lives until it is killed, or until
// the test program ends, so that a crashed test leaves no namespace behind.
pid_t StartHolder() {
  // The pipe tells the parent when the namespace exists: the child writes one byte only after
  // unshare has succeeded.
  int ready[2];
  if (pipe(ready) != 0) Abort("pipe failed");
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    // The parent may die between fork and prctl, and then no death signal would come; comparing
    // getppid afterwards catches that case.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent || unshare(CLONE_NEWNET) != 0) _exit(1);
    const char ok = 1;
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    for (;;) pause();
  }
  // With the parent's copy of the write end closed, a child that exits early makes the read below
  // return 0 instead of blocking for good.
  close(ready[1]);
  char ok = 0;
  const bool made = pid > 0 && read(ready[0], &ok, 1) == 1;
  close(ready[0]);
  if (!made) Abort("cannot make a network namespace");
  return pid;
}

}  // namespace

VethNamespace::VethNamespace(std::string name, std::string hostAddress, std::string peerAddress)
    : name_(std::move(name)), hostAddress_(std::move(hostAddress)), peerAddress_(std::move(peerAddress)) {}

std::unique_ptr<VethNamespace> VethNamespace::Create(std::string name, std::string hostAddress,
                                                     std::string peerAddress) {
  std::unique_ptr<VethNamespace> ns(
      new VethNamespace(std::move(name), std::move(hostAddress), std::move(peerAddress)));
  ns->holder_ = StartHolder();
  const std::string host = ns->name_ + "-h", peer = ns->name_ + "-n";
  MustRun("ip link add " + host + " type veth peer name " + peer + " netns " + std::to_string(ns->holder_));
  MustRun("ip addr add " + ns->hostAddress_ + "/24 dev " + host);
  MustRun(ns->Enter() + "ip addr add " + ns->peerAddress_ + "/24 dev " + peer);
  MustRun(ns->Enter() + "ip link set lo up");
  MustRun(ns->Enter() + "ip link set " + peer + " up");
  ns->SetLink(true);
  return ns;
}

VethNamespace::~VethNamespace() {
  // Deleting one end deletes the pair.
  Shell("ip link del " + name_ + "-h >/dev/null 2>&1");
  kill(holder_, SIGKILL);
  waitpid(holder_, nullptr, 0);
}

std::string VethNamespace::Enter() const { return "nsenter --net=/proc/" + std::to_string(holder_) + "/ns/net "; }

void VethNamespace::SetLink(bool up) {
  MustRun("ip link set " + name_ + "-h " + (up ? "up" : "down"));
  // The state turns UP only when both ends are up, which is why Create raises the peer before it
  // calls SetLink.
  const std::string carrier = "ip -o link show dev " + name_ + "-h | grep -q 'state UP'";
  if (up && !WaitUntil([&] { return Shell(carrier) == 0; })) {
    Abort("the link to " + peerAddress_ + " did not come up");
  }
}

}  // namespace testsupport
