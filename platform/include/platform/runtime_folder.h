// The per-user folder for things that live as long as the programs run (the
// command services' sockets, the players' instance files).
//
// It is "zelk-vy" inside $XDG_RUNTIME_DIR, or, when that is unset or not an
// absolute path, "/tmp/zelk-vy-<uid>".  Either way it is made with mode 0700
// and, before it is used, checked to be a real folder (no symbolic link)
// owned by this user with no rights for anyone else; a folder that fails the
// check is not used.
#pragma once

#include <string>

namespace vy {

// The folder's path, made when missing; empty when it cannot be made or
// failed the check (a message on stderr says why).
std::string userRuntimeFolder();

// The check itself: `path` is a folder (not a link) owned by `uid` with mode
// 0700 or narrower.
bool isPrivateFolder(const std::string& path, unsigned uid);

}  // namespace vy
