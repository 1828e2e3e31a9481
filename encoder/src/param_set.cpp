/*
 * Reads encoder parameter records from a text file, selects one by two keys and derives the
 * working values from it. Reading is all or nothing: one malformed or out-of-range record empties
 * the whole result, and the constructor turns the negative count into an error code and text. The
 * chosen size code gives the picture size before derive() computes macroblock counts and buffer
 * figures from it. The later setters refresh only values that depend on what they change.
 */
#include "vidraft/param_set.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kLineMax = 256;  // a line holds at most 255 characters

struct LineReader {
  FILE* f;
  bool tooLong = false;

  // Next line without its line end (LF, CR LF or a lone CR at the end);
  // false at the end of the file.
  bool next(std::string& line) {
    line.clear();
    int ch;
    bool any = false;
    while ((ch = std::fgetc(f)) != EOF) {
      any = true;
      if (ch == '\n') break;
      line.push_back(static_cast<char>(ch));
    }
    // An empty line still reads its line feed, so any tells it apart from the end of the file.
    if (!any) return false;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= static_cast<size_t>(kLineMax)) tooLong = true;
    return true;
  }
};

// Parses exactly n decimal integers separated by blanks (spaces, tabs or
// commas); anything else on the line makes it invalid.
bool parseInts(const std::string& line, int n, int* out) {
  const char* p = line.c_str();
  for (int i = 0; i < n; ++i) {
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    if (*p == '\0') return false;
    char* end = nullptr;
    // strtol sets errno only on failure, so an old ERANGE would reject a good number. Where long
    // is 32 bits errno catches overflow; where it is wider, the INT_MIN and INT_MAX tests do.
    errno = 0;
    const long v = std::strtol(p, &end, 10);
    if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    out[i] = static_cast<int>(v);
    p = end;
    if (*p != '\0' && *p != ' ' && *p != '\t' && *p != ',') return false;
  }
  while (*p == ' ' || *p == '\t' || *p == ',') ++p;
  return *p == '\0';
}

bool inRange(int v, int lo, int hi) { return v >= lo && v <= hi; }

// Value ranges that keep every later computation meaningful.
bool recordValid(const TNCParameter& r) {
  const int* f = r.field;
  int w, h;
  if (!pictureSizeOfCode(f[2], &w, &h)) return false;
  if (!inRange(f[3], 1000, 4000000)) return false;  // bit rate
  if (!inRange(f[4], 1, 1000)) return false;        // buffer units of 16,384 bits
  if (!inRange(f[5], 0, 255)) return false;         // initial occupancy /255
  if (!inRange(f[6], 1, 3600)) return false;        // refresh seconds
  if (!inRange(f[8], 0, 4096)) return false;        // background threshold
  for (int i = 9; i <= 14; ++i)
    if (!inRange(f[i], 0, 300)) return false;  // intervals, slopes, offsets
  // The loop above admits 0, which stays allowed for fields 10 and 12 only.
  for (int i : {9, 11, 13, 14})
    if (f[i] < 1) return false;  // intervals are never 0
  for (int i = 15; i <= 20; ++i)
    if (!inRange(f[i], -100000, 100000)) return false;
  return true;
}

}  // namespace

// An unknown code returns false and leaves both outputs untouched. Each size listed is a multiple
// of 16, so derive() divides without remainder.
bool pictureSizeOfCode(int code, int* width, int* height) {
  static const struct {
    int code, w, h;
  } kSizes[] = {
      {0, 160, 112}, {1, 320, 240}, {2, 640, 480}, {3, 128, 96},
      {4, 176, 144}, {5, 352, 288}, {6, 720, 480}, {10, 96, 80},
  };
  for (const auto& s : kSizes) {
    if (s.code == code) {
      *width = s.w;
      *height = s.h;
      return true;
    }
  }
  return false;
}

int bitRateClass(int bps) { return bps < 64000 ? 3 : bps < 128000 ? 4 : 6; }

std::vector<TNCParameter> readParamFile(int* count, const char* path) {
  std::vector<TNCParameter> records;
  const char* name = (path && *path) ? path : "MP4Param.dat";
  FILE* f = std::fopen(name, "rb");
  if (!f) {
    *count = -1;
    return records;
  }
  LineReader in{f};
  std::string line;
  auto corrupt = [&]() {
    std::fclose(f);
    *count = -2;
    return std::vector<TNCParameter>();
  };

  // Header: comment lines, then the count.
  int n = -1;
  // An empty line before the count is corrupt, since parseInts finds no number in it; between
  // records empty lines are skipped.
  for (;;) {
    if (!in.next(line)) return corrupt();
    if (!line.empty() && line[0] == '/') continue;
    if (!parseInts(line, 1, &n) || n < 0 || n > 10000) return corrupt();
    break;
  }
  records.reserve(static_cast<size_t>(n));
  // Next item line: skips comments and empty lines.
  auto item = [&](std::string& out) {
    while (in.next(out)) {
      if (out.empty() || out[0] == '/') continue;
      return true;
    }
    return false;
  };
  for (int r = 0; r < n; ++r) {
    TNCParameter rec{};
    int c[6];
    if (!item(line) || !parseInts(line, 9, rec.field)) return corrupt();
    if (!item(line) || !parseInts(line, 6, rec.field + 9)) return corrupt();
    if (!item(line) || !parseInts(line, 6, c)) return corrupt();
    // The third line is in the order c0, c1, c2, c3, c4, c5.
    rec.field[15] = c[0];
    // Fields 15 to 20 interleave the two halves of the line, so 1 2 3 4 5 6 is stored as 1 4 2 5 3
    // 6. The constructor unpacks them in that same order.
    rec.field[17] = c[1];
    rec.field[19] = c[2];
    rec.field[16] = c[3];
    rec.field[18] = c[4];
    rec.field[20] = c[5];
    if (!item(line) || line.compare(0, 2, "OK") != 0) return corrupt();
    if (!recordValid(rec)) return corrupt();
    records.push_back(rec);
  }
  // Length is judged once, after the last record, and counts comment lines too; lines after that
  // record are not read.
  if (in.tooLong) return corrupt();
  std::fclose(f);
  *count = n;
  return records;
}

TEncParamSet::TEncParamSet(int key1, int k2, const char* path) {
  int count = 0;
  records_ = readParamFile(&count, path);
  if (count == -1) {
    errorCode_ = -1;
    errorText_ = "Cannot Find Parameter File.";
  } else if (count == -2) {
    errorCode_ = -2;
    errorText_ = "Parameter File is Corrupted.";
  }
  // The first of several records with the same keys wins. Without a match the fields keep their
  // initial values.
  for (size_t i = 0; i < records_.size(); ++i) {
    if (records_[i].field[0] == key1 && records_[i].field[1] == k2) {
      chosen_ = static_cast<int>(i);
      break;
    }
  }
  if (chosen_ >= 0) {
    const int* f = records_[static_cast<size_t>(chosen_)].field;
    key2 = f[1];
    sizeCode = f[2];
    bitRate = f[3];
    bufferUnits = f[4];
    occupancy = f[5];
    refreshSeconds = f[6];
    field7 = f[7];
    backThreshold = f[8];
    i0 = f[9];
    s1 = f[10];
    o1 = f[11];
    s2 = f[12];
    o2 = f[13];
    i3 = f[14];
    c0 = f[15];
    c3 = f[16];
    c1 = f[17];
    c4 = f[18];
    c2 = f[19];
    c5 = f[20];
    rateClass = bitRateClass(bitRate);
  }
  pictureSizeOfCode(sizeCode, &width, &height);
  derive();
}

// occupancy counts 255ths of the buffer: 20 units give 327680 bits, and occupancy 170 starts with
// 218453 of them. The product needs 64 bits, since the largest valid record, 16384000 bits times
// 255, overflows an int.
void TEncParamSet::derive() {
  mbCols = width / 16;
  mbRows = height / 16;
  mbCount = mbCols * mbRows;
  bufferBits = bufferUnits * 16384;
  bitsPerTick = bitRate / vidraft::kTicksPerSecond;
  initialBits = static_cast<int>(static_cast<long long>(occupancy) * bufferBits / 255);
}

bool TEncParamSet::setBitRate(int bps) {
  if (bps < 1) return false;
  bitRate = bps;
  rateClass = bitRateClass(bps);
  bitsPerTick = bps / vidraft::kTicksPerSecond;
  return true;
}

// Rounds down to whole macroblocks, at least one each way: 100 by 10 becomes 96 by 16.
void TEncParamSet::setPictureSize(int w, int h) {
  width = w / 16 * 16;
  height = h / 16 * 16;
  if (width < 16) width = 16;
  if (height < 16) height = 16;
  mbCols = width / 16;
  mbRows = height / 16;
  mbCount = mbCols * mbRows;
}
