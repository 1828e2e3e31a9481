#include "kobalt/names.h"

#include <cctype>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace kobalt {

std::string folderOf(const std::string& path) {
  auto p = path.rfind('/');
  if (p == std::string::npos) return {};
  if (p == 0) return "/";
  return path.substr(0, p);
}

std::string fileNameOf(const std::string& path) {
  auto p = path.rfind('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

std::string stemOf(const std::string& path) {
  std::string name = fileNameOf(path);
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool endsWithNoCase(const std::string& name, const std::string& lowerSuffix) {
  if (name.size() < lowerSuffix.size()) return false;
  const std::size_t off = name.size() - lowerSuffix.size();
  for (std::size_t i = 0; i < lowerSuffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[off + i])) !=
        static_cast<unsigned char>(lowerSuffix[i]))
      return false;
  }
  return true;
}

std::string deriveOutput(const std::string& input, NameFolders& f) {
  std::string folder = f.writeDir;
  if (folder.empty()) {
    folder = folderOf(input);
    if (folder.empty()) folder = f.startDir;
    f.writeDir = folder;
  }
  return joinPath(folder, stemOf(input) + ".qvz");
}

std::string completeInput(const std::string& input, NameFolders& f) {
  if (input.empty()) return input;
  if (input.find('/') != std::string::npos) {
    f.readDir = folderOf(input);
    return input;
  }
  std::string folder = !f.readDir.empty() ? f.readDir : f.writeDir;
  if (folder.empty()) {
    folder = f.startDir;
    f.readDir = f.writeDir = folder;
  }
  return joinPath(folder, input);
}

std::string completeOutput(const std::string& output, const std::string& input, NameFolders& f) {
  if (output.empty()) return output;
  std::string out = output;
  if (out.find('/') != std::string::npos) {
    f.writeDir = folderOf(out);
  } else {
    std::string folder = !f.writeDir.empty() ? f.writeDir : f.readDir;
    if (folder.empty()) {
      folder = f.startDir;
      f.readDir = f.writeDir = folder;
    }
    out = joinPath(folder, out);
  }
  std::error_code ec;
  const std::string stem = input.empty() ? std::string() : stemOf(input);
  if (fs::is_directory(out, ec)) {
    if (!stem.empty()) out = joinPath(out, stem + ".qvz");
  } else if (out.back() == '/') {
    out += stem + ".qvz";
  } else {
    const std::string name = fileNameOf(out);
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
      out += ".qvz";
    } else if (!endsWithNoCase(name.substr(dot), ".qvz")) {
      out = out.substr(0, out.size() - (name.size() - dot)) + ".qvz";
    }
  }
  f.writeDir = folderOf(out);
  return out;
}

std::string addPrefix(const std::string& output) {
  if (output.empty()) return output;
  auto p = output.rfind('/');
  if (p == std::string::npos) return "S_" + output;
  if (p + 1 >= output.size()) return output;
  return output.substr(0, p + 1) + "S_" + output.substr(p + 1);
}

std::string removePrefix(const std::string& output, const std::string& input) {
  const std::string name = fileNameOf(output);
  if (name.empty()) return output;
  if (name.rfind("S_", 0) != 0) return output;
  const std::string stem = stemOf(output);
  if (stem == stemOf(input)) return output;
  return output.substr(0, output.size() - name.size()) + name.substr(2);
}

bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec1, ec2;
  if (fs::exists(a, ec1) && fs::exists(b, ec2)) {
    std::error_code ec;
    bool eq = fs::equivalent(a, b, ec);
    if (!ec) return eq;
  }
  std::error_code e1, e2;
  auto ca = fs::weakly_canonical(fs::absolute(a, e1), e1);
  auto cb = fs::weakly_canonical(fs::absolute(b, e2), e2);
  if (e1 || e2) return a == b;
  return ca == cb;
}

}  // namespace kobalt
