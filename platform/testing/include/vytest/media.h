// Where the tests find the shared real clips: the folder VY_MEDIA_DIR names,
// else the media folder beside the source tree.  A test that needs a clip
// that is not there skips with a message that says which and where.
#pragma once

#include <cstdlib>
#include <string>

#include <sys/stat.h>

namespace vytest {

inline std::string MediaDir() {
  if (const char* dir = std::getenv("VY_MEDIA_DIR"); dir != nullptr && *dir != '\0') return dir;
#ifdef VY_SHARED_DIR
  return VY_SHARED_DIR "/media";
#else
  return "../shared/media";
#endif
}

// The path of the shared clip `name`.
inline std::string Media(const std::string& name) { return MediaDir() + "/" + name; }

inline bool HasMedia(const std::string& name) {
  struct stat st {};
  return ::stat(Media(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What a test says when it skips (all or part of its cases) for a missing clip.
inline std::string MissingMedia(const std::string& name) {
  return "the shared clip " + Media(name) + " is not there (VY_MEDIA_DIR names the clips' folder)";
}

}  // namespace vytest
