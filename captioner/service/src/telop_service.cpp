#include "scriblet/telop_service.h"

#include <cctype>
#include <cstring>

namespace scriblet {

TelopCommand ParseTelopCommand(const std::string& text) {
  TelopCommand cmd;
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  const size_t nameStart = i;
  while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
  const std::string name = text.substr(nameStart, i - nameStart);
  const size_t open = text.find('"', i);
  if (open == std::string::npos) return cmd;
  const size_t close = text.find('"', open + 1);
  const std::string arg = text.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  if (vy::sameCommandName(name, "OpenFile")) {
    cmd.openFile = true;
    cmd.path = arg;
  }
  return cmd;
}

void TelopService::SetHandlers(Opener open, Later later) {
  open_ = std::move(open);
  later_ = std::move(later);
}

bool TelopService::Start(HWND owner, UINT msg, Opener open, Later later) {
  SetHandlers(std::move(open), std::move(later));
  return server_.Start(kTelopService, kServiceTopic, owner, msg, [this](const std::string& text) { Run(text); });
}

void TelopService::Run(const std::string& text) {
  const TelopCommand cmd = ParseTelopCommand(text);
  if (!cmd.openFile) return;
  // The open runs after the reply has gone out, so that the peer does not
  // wait on the questions the open may ask, and never inside a running
  // command or dialog.
  deferred_.push_back(cmd.path);
  if (busy_ == 0) schedule();
}

void TelopService::leave() {
  if (--busy_ > 0 || deferred_.empty()) return;
  schedule();
}

void TelopService::schedule() {
  if (drainQueued_) return;
  if (!later_) {
    drain();
    return;
  }
  drainQueued_ = true;
  later_([this] {
    drainQueued_ = false;
    drain();
  });
}

void TelopService::drain() {
  while (!deferred_.empty()) {
    if (busy()) {
      // A Busy scope drains when it ends; anything else is tried again.
      if (busy_ == 0 && later_) schedule();
      return;
    }
    const std::string path = deferred_.front();
    deferred_.pop_front();
    ++busy_;
    if (open_) open_(path);
    --busy_;
  }
}

}  // namespace scriblet
