// Loading one of our GStreamer plug-ins from the program's own folder.
//
// Header-only on purpose: the plug-in headers that use it are header-only
// users of GStreamer and the platform's module helpers, and programs include
// them without linking the plug-ins.
#pragma once

#include <gst/gst.h>

#include <string>

#include <platform/module.h>

namespace gstplug {

// Makes the element factory `factory` available in the default registry: when
// it is not registered yet, loads the plug-in file `pluginFile` from `folder`
// (default: the program's own folder).  gst_init must have run.  True when the
// factory exists.
inline bool registerPlugin(const char* factory, const char* pluginFile, const std::string& folder) {
  if (GstElementFactory* f = gst_element_factory_find(factory)) {
    gst_object_unref(f);
    return true;
  }
  std::string path = (folder.empty() ? vy::programFolder() : folder) + "/" + pluginFile;
  GError* err = nullptr;
  GstPlugin* plugin = gst_plugin_load_file(path.c_str(), &err);
  if (err != nullptr) g_error_free(err);
  if (plugin == nullptr) return false;
  gst_object_unref(plugin);
  return true;
}

}  // namespace gstplug
