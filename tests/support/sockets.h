// The server side of loopback connections, for the test servers: cpp-httplib
// hands its handlers no socket, so sockets are found by their two ports.
#pragma once

namespace velkora::testsupport {

// Shuts down the connection accepted on `localPort` from `remotePort`; with
// `remotePort` 0, every connection accepted on `localPort`.
void closeConnection(int localPort, int remotePort);

}  // namespace velkora::testsupport
