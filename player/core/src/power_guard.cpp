/*
 * Asks the desktop's screen saver service, over the D-Bus session bus, to hold off while a
 * CPowerGuard object lives, and withdraws the request when the object is destroyed. The
 * constructor stores the connection and the reply's cookie only after the request has succeeded.
 * The destructor needs both to undo it and does nothing without a connection. Failures are
 * swallowed, so the caller is not told.
 */
#include "plyra/power_guard.h"

#include <gio/gio.h>

#include <cstdlib>
#include <string>

#include <sys/stat.h>

namespace plyra {

namespace {

constexpr const char* kService = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";
// The calls block their thread, so a service that does not answer can delay each of them by a
// second.
constexpr int kCallTimeoutMs = 1000;

// A session bus we can reach without starting one: GLib would otherwise try
// to launch a bus of its own on an X display.
bool sessionBusKnown() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr) return true;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (!run || !*run) return false;
  struct stat st;
  return ::stat((std::string(run) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

CPowerGuard::CPowerGuard() {
  if (!sessionBusKnown()) return;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return;
  }
  // The flag keeps the bus from launching a service that is not running; the call then fails and
  // nothing is stored.
  GVariant* r = g_dbus_connection_call_sync(bus, kService, kPath, kService, "Inhibit",
                                            g_variant_new("(ss)", "plyra", "Playing a movie"), G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &err);
  if (!r) {
    g_clear_error(&err);
    g_object_unref(bus);
    return;
  }
  guint32 cookie = 0;
  g_variant_get(r, "(u)", &cookie);
  g_variant_unref(r);
  cookie_ = cookie;
  bus_ = bus;
}

CPowerGuard::~CPowerGuard() {
  auto* bus = static_cast<GDBusConnection*>(bus_);
  if (!bus) return;
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, kService, kPath, kService, "UnInhibit", g_variant_new("(u)", cookie_),
                                            nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &err);
  if (r) g_variant_unref(r);
  g_clear_error(&err);
  g_object_unref(bus);
}

}  // namespace plyra
