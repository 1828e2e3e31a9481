// The power guard against a screen-saver service of our own on a private
// session bus: one inhibition while it lives, withdrawn when it goes; and
// nothing at all without a bus.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <string>
#include <thread>

#include "plyra/power_guard.h"

namespace {

// GDBus checks incoming calls against these signatures, so they have to agree with the formats
// that onCall unpacks and returns.
const char* const kIntrospection =
    "<node><interface name='org.freedesktop.ScreenSaver'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='UnInhibit'><arg type='u' direction='in'/></method>"
    "</interface></node>";

// The handler fills this on the loop thread while the test thread reads it. The plain string is
// written before inhibits is raised, and the test reads inhibits first, which orders the two.
struct Service {
  std::atomic<int> inhibits{0}, uninhibits{0};
  std::atomic<unsigned> lastCookie{0};
  std::string app;
};

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
            GDBusMethodInvocation* inv, gpointer data) {
  auto* s = static_cast<Service*>(data);
  if (g_strcmp0(method, "Inhibit") == 0) {
    const gchar* app = nullptr;
    const gchar* why = nullptr;
    // The &s format borrows the strings from params, so app is copied into the service before the
    // call ends.
    g_variant_get(params, "(&s&s)", &app, &why);
    s->app = app;
    ++s->inhibits;
    // The counters are updated before the reply goes out, so a caller that has its answer also
    // finds them changed.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 4242u));
  } else {
    guint32 c = 0;
    g_variant_get(params, "(u)", &c);
    s->lastCookie = c;
    ++s->uninhibits;
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
}

}  // namespace

TEST(PowerGuard, InhibitsOnceAndWithdrawsItsOwn) {
  FILE* p = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
  if (!p) GTEST_SKIP() << "no dbus-daemon";
  char addr[512] = {}, pid[64] = {};
  const bool got = std::fgets(addr, sizeof addr, p) && std::fgets(pid, sizeof pid, p);
  pclose(p);
  if (!got || addr[0] == 0) GTEST_SKIP() << "dbus-daemon did not start";
  addr[std::strcspn(addr, "\n")] = 0;
  const int daemonPid = std::atoi(pid);

  GError* err = nullptr;
  GMainContext* ctx = g_main_context_new();
  // The object's calls are dispatched in the context that is the thread's default at registration,
  // so this push has to come before it.
  g_main_context_push_thread_default(ctx);
  GDBusConnection* svc = g_dbus_connection_new_for_address_sync(
      addr,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  ASSERT_NE(svc, nullptr) << (err ? err->message : "");
  Service service;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  GDBusInterfaceVTable vt{onCall, nullptr, nullptr, {}};
  const guint reg = g_dbus_connection_register_object(svc, "/org/freedesktop/ScreenSaver", info->interfaces[0], &vt,
                                                      &service, nullptr, nullptr);
  ASSERT_GT(reg, 0u);
  // The name is requested after the object is registered, so a client that finds the name also
  // finds the object.
  GVariant* r = g_dbus_connection_call_sync(
      svc, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.ScreenSaver", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  ASSERT_NE(r, nullptr) << (err ? err->message : "");
  g_variant_unref(r);
  // Popping gives up this thread's hold on the context, which the loop thread then takes over.
  g_main_context_pop_thread_default(ctx);

  std::atomic<bool> stop{false};
  // The guard is built on the test thread, so another thread has to answer it. Polling without
  // blocking lets the loop notice stop within about 2 ms.
  std::thread loop([&] {
    g_main_context_push_thread_default(ctx);
    while (!stop) {
      g_main_context_iteration(ctx, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    g_main_context_pop_thread_default(ctx);
  });

  setenv("DBUS_SESSION_BUS_ADDRESS", addr, 1);
  {
    // The inner scope ends the guard's life, so the checks after it see the withdrawal.
    plyra::CPowerGuard guard;
    EXPECT_EQ(guard.cookie(), 4242u);
    EXPECT_EQ(service.inhibits.load(), 1);
    EXPECT_EQ(service.app, "plyra");
  }
  EXPECT_EQ(service.uninhibits.load(), 1);
  EXPECT_EQ(service.lastCookie.load(), 4242u);

  stop = true;
  // The loop has to be over before the connection and context it uses are released.
  loop.join();
  g_dbus_connection_unregister_object(svc, reg);
  g_dbus_node_info_unref(info);
  g_object_unref(svc);
  g_main_context_unref(ctx);
  // The daemon forked away from the pipe and has to be ended here. A pid of 0 would make kill
  // signal the test's own process group.
  if (daemonPid > 0) kill(daemonPid, SIGTERM);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(PowerGuard, NoSessionBusDoesNothing) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // Without an address GDBus would look for a bus socket in the runtime directory, so that is
  // pointed at a place with none.
  setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  plyra::CPowerGuard guard;
  EXPECT_EQ(guard.cookie(), 0u);
}
