/*
 * Turns errno values into Winsock-style numbers, and those numbers into short English or Japanese
 * texts. A message passes through both steps: the errno value is mapped to a number, then the
 * number picks a text. The texts start as a sorted list that is spread, on the first look-up, over
 * a table with one slot per number. After that the table is only read, so threads can share it
 * without a lock.
 */
#include "corvane/socket_error.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/codepage.h"

namespace corvane {
namespace {

// The rows must stand in rising order of code, without duplicates, because the table is built with
// a single cursor. A row out of order would never match and would hold back every row after it.
struct Entry {
  int code;
  const char* en;
  const char* ja;  // UTF-8 here, CP932 once the table is built
};

// Numbers without an entry take the text of the nearest lower one that has
// one; 10,000 to 10,003 have none.
const Entry kTexts[] = {
    {10004, "The call was interrupted.", "呼び出しが中断されました。"},
    {10009, "The socket is not valid.", "ソケットが無効です。"},
    {10013, "Access to the address was refused.", "アドレスへのアクセスが拒否されました。"},
    {10014, "An address given to the call is not valid.", "呼び出しに渡したアドレスが無効です。"},
    {10022, "An argument is not valid.", "引数が無効です。"},
    {10024, "Too many sockets are open.", "開いているソケットが多すぎます。"},
    {10035, "The call would have to wait.", "呼び出しは待たなければ完了しません。"},
    {10036, "An operation is already in progress.", "処理がすでに進行中です。"},
    {10037, "The operation is already running.", "その処理はすでに実行中です。"},
    {10038, "This is not a socket.", "ソケットではありません。"},
    {10039, "A destination address is needed.", "送信先アドレスが必要です。"},
    {10040, "The message is too long.", "メッセージが長すぎます。"},
    {10041, "The protocol does not suit this socket.", "プロトコルがソケットに合いません。"},
    {10042, "The protocol option is not known.", "プロトコルのオプションが不明です。"},
    {10043, "The protocol is not supported.", "プロトコルがサポートされていません。"},
    {10044, "The socket type is not supported.", "ソケットの種類がサポートされていません。"},
    {10045, "The operation is not supported.", "その処理はサポートされていません。"},
    {10046, "The protocol family is not supported.", "プロトコルファミリがサポートされていません。"},
    {10047, "The address family is not supported.", "アドレスファミリがサポートされていません。"},
    {10048, "The address is already in use.", "アドレスはすでに使用中です。"},
    {10049, "The address is not available on this machine.", "このマシンではそのアドレスを使用できません。"},
    {10050, "The network is down.", "ネットワークが停止しています。"},
    {10051, "The network cannot be reached.", "ネットワークに到達できません。"},
    {10052, "The connection was dropped by a network reset.", "ネットワークのリセットで接続が切れました。"},
    {10053, "The connection was aborted on this machine.", "このマシンで接続が中止されました。"},
    {10054, "The connection was reset by the peer.", "相手側が接続をリセットしました。"},
    {10055, "No buffer space is left.", "バッファ領域が足りません。"},
    {10056, "The socket is already connected.", "ソケットはすでに接続されています。"},
    {10057, "The socket is not connected.", "ソケットが接続されていません。"},
    {10058, "The socket has been shut down.", "ソケットはシャットダウンされています。"},
    {10059, "Too many references.", "参照が多すぎます。"},
    {10060, "The connection timed out.", "接続がタイムアウトしました。"},
    {10061, "The connection was refused.", "接続が拒否されました。"},
    {10062, "Too many levels of symbolic links.", "シンボリックリンクの階層が深すぎます。"},
    {10063, "The name is too long.", "名前が長すぎます。"},
    {10064, "The host is down.", "ホストが停止しています。"},
    {10065, "The host cannot be reached.", "ホストに到達できません。"},
    {10066, "The directory is not empty.", "ディレクトリが空ではありません。"},
    {10067, "Too many processes.", "プロセスが多すぎます。"},
    {10068, "Too many users.", "ユーザーが多すぎます。"},
    {10069, "The disk quota is exceeded.", "ディスクの割り当てを超えました。"},
    {10070, "The file handle is stale.", "ファイルハンドルが古くなっています。"},
    {10071, "The object is remote.", "オブジェクトはリモートにあります。"},
    {10091, "The network subsystem is not ready.", "ネットワークサブシステムの準備ができていません。"},
    {10092, "The socket layer version is not supported.", "ソケット層のバージョンがサポートされていません。"},
    {10093, "The socket layer has not been started.", "ソケット層が開始されていません。"},
    {10101, "The peer is shutting the connection down.", "相手側が接続を終了しています。"},
    {10119, "The host name was not found, or another network error occurred.",
     "ホスト名が見つからないか、ほかのネットワークエラーが起きました。"},
};

// One slot per number, counted from kSocketErrorBase, so a look-up is a plain index and needs no
// search.
struct Tables {
  std::string en[kSocketErrorCount];
  std::string ja[kSocketErrorCount];
};

// C++ runs the initialiser of a local static once, even when several threads arrive together. The
// object is never deleted, so the text pointers handed out from it stay valid until the process
// ends.
const Tables& tables() {
  static const Tables* t = [] {
    auto* tb = new Tables;
    const Entry* last = nullptr;
    std::size_t next = 0;
    for (int n = 0; n < kSocketErrorCount; ++n) {
      // The cursor moves on only when n reaches the code of the next row; until then last keeps
      // the row before. With a base of 10000, n = 4 takes the 10004 row, n = 5 to 8 reuse it and n
      // = 9 moves on to 10009.
      if (next < std::size(kTexts) && kTexts[next].code == kSocketErrorBase + n) last = &kTexts[next++];
      // Before the first row is reached the strings stay empty, so a look-up there gives "" and
      // not a null pointer.
      if (last) {
        tb->en[n] = last->en;
        tb->ja[n] = vy::utf8ToCp932(last->ja);
      }
    }
    return tb;
  }();
  return *t;
}

}  // namespace

// Expects an errno value from a call that failed: 0 has no case and would come out as an unknown
// error. Several values share a number, so the mapping cannot be reversed; ENOBUFS and ENOMEM both
// give 10055.
int socketErrorCode(int err) {
  switch (err) {
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES:
    case EPERM: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE:
    case ENFILE: return 10024;
    // On Linux EAGAIN has the same value and lands here too; a case of its own would be a
    // duplicate label.
    case EWOULDBLOCK: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET:
    case EPIPE: return 10054;
    case ENOBUFS:
    case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    case ENOTEMPTY: return 10066;
    case EUSERS: return 10068;
    case EDQUOT: return 10069;
    case ESTALE: return 10070;
    case EREMOTE: return 10071;
    // This is also the slot socketErrorText falls back to, so unknown errno values and unknown
    // numbers end in the same text.
    default: return kSocketErrorBase + kSocketErrorCount - 1;
  }
}

// Takes a number from socketErrorCode, not an errno value. Any langCode other than kLangJapanese
// gives English. The returned text belongs to the table, so callers must not free it.
const char* socketErrorText(int code, int langCode) {
  int n = code - kSocketErrorBase;
  // A raw errno value of 111 would give n = -9889 with a base of 10000, and so the last text.
  if (n < 0 || n >= kSocketErrorCount) n = kSocketErrorCount - 1;
  const Tables& t = tables();
  return (langCode == kLangJapanese ? t.ja[n] : t.en[n]).c_str();
}

// Takes an errno value and leaves dst terminated, cutting the text at size - 1 bytes: ECONNREFUSED
// becomes 10061, and with size 10 dst receives "The conne". Without a usable buffer nothing is
// written.
void socketErrorMessage(int err, int langCode, char* dst, int size) {
  if (!dst || size <= 0) return;
  std::snprintf(dst, static_cast<std::size_t>(size), "%s", socketErrorText(socketErrorCode(err), langCode));
}

}  // namespace corvane
