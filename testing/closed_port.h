// A service that cannot be reached, without leaving the machine.
#pragma once

namespace scribelet::testsupport {

// A port on 127.0.0.1 where nothing listens.
int closedPort();

}  // namespace scribelet::testsupport
