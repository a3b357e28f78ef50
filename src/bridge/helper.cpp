// Placeholder until the link and main loop are built: hosting start-up opens the
// control connection and stops there.
#include "bridge/helper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "lib/error.h"

namespace orvane::bridge {
namespace {

Result<int> connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::last_os());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    auto error = Error::last_os();
    ::close(fd);
    return fail(std::move(error));
  }
  return fd;
}

}  // namespace

int run_hosting(std::uint16_t port, const std::string&) {
  auto control = connect_loopback(port);
  Error error = control ? Error("hosting is not available in this build")
                        : std::move(control).error().context("connecting to Orvane on port " +
                                                             std::to_string(port));
  if (control) ::close(*control);
  std::fprintf(stderr, "orvane-plugin-host: %s\n", error.chain().c_str());
  return 1;
}

}  // namespace orvane::bridge
