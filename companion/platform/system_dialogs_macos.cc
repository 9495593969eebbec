// The macOS dialogs: an AppKit alert and the Cocoa open panel, driven through the Objective-C
// runtime that the system itself ships, loaded at run time, so nothing beyond the system's
// own libraries is needed.
#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "companion/core/errors.h"
#include "companion/platform/main_thread.h"
#include "companion/platform/system_dialogs.h"

namespace companion {

namespace {

using Object = void*;    // id
using Selector = void*;  // SEL

constexpr long ACCESSORY_POLICY = 1;  // no Dock icon, no menu bar
constexpr long MODAL_OK = 1;

// What a failure of one kind of dialog says.
struct Failures {
  const char* unavailable;  // a class is missing
  const char* not_created;  // a message would go to a null object
};

// AppKit and the Objective-C runtime, loaded for one dialog.
class ObjectiveC {
 public:
  explicit ObjectiveC(Failures failures) : failures_(failures) {
    // Loading AppKit registers its classes with the runtime.
    if (::dlopen("/System/Library/Frameworks/AppKit.framework/AppKit", RTLD_LAZY) == nullptr ||
        (runtime_ = ::dlopen("/usr/lib/libobjc.A.dylib", RTLD_LAZY)) == nullptr) {
      throw std::runtime_error(::dlerror());
    }
    get_class_ = reinterpret_cast<Object (*)(const char*)>(::dlsym(runtime_, "objc_getClass"));
    selector_ = reinterpret_cast<Selector (*)(const char*)>(::dlsym(runtime_, "sel_registerName"));
    send_ = ::dlsym(runtime_, "objc_msgSend");
    if (!get_class_ || !selector_ || !send_) throw std::runtime_error(::dlerror());
  }

  Object type(const char* name) const {
    Object found = get_class_(name);
    if (found == nullptr) throw ValidationError(failures_.unavailable);
    return found;
  }

  // Sends `selector` with `arguments` to `receiver` through objc_msgSend called with exactly
  // this message's signature.
  template <typename Result = Object, typename... Arguments>
  Result send(Object receiver, const char* selector, Arguments... arguments) const {
    if (receiver == nullptr) throw ValidationError(failures_.not_created);
    auto function = reinterpret_cast<Result (*)(Object, Selector, Arguments...)>(send_);
    return function(receiver, selector_(selector), arguments...);
  }

  Object text(const std::string& utf8) const {
    return send(type("NSString"), "stringWithUTF8String:", utf8.c_str());
  }

 private:
  Failures failures_;
  void* runtime_ = nullptr;
  Object (*get_class_)(const char*) = nullptr;
  Selector (*selector_)(const char*) = nullptr;
  void* send_ = nullptr;
};

// An autorelease pool drained when it goes away, failure or not.
class Pool {
 public:
  explicit Pool(const ObjectiveC& objc)
      : objc_(objc), pool_(objc.send(objc.type("NSAutoreleasePool"), "new")) {}
  ~Pool() {
    if (pool_ != nullptr) objc_.send<void>(pool_, "drain");
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

 private:
  const ObjectiveC& objc_;
  Object pool_;
};

// The shared application as an accessory: it may show windows but has no Dock icon or menu.
Object accessory_application(const ObjectiveC& objc) {
  Object application = objc.send(objc.type("NSApplication"), "sharedApplication");
  objc.send<void>(application, "setActivationPolicy:", ACCESSORY_POLICY);
  objc.send<void>(application, "finishLaunching");
  return application;
}

}  // namespace

bool show_system_message(const std::string& title, const std::string& message) {
  ObjectiveC objc({"The native startup message is unavailable.",
                   "The native startup message could not be created."});
  Pool pool(objc);
  Object application = accessory_application(objc);
  Object alert = objc.send(objc.type("NSAlert"), "new");
  struct Release {
    const ObjectiveC& objc;
    Object alert;
    ~Release() {
      if (alert != nullptr) objc.send<void>(alert, "release");
    }
  } release{objc, alert};
  objc.send<void>(alert, "setMessageText:", objc.text(title));
  objc.send<void>(alert, "setInformativeText:", objc.text(message));
  objc.send(alert, "addButtonWithTitle:", objc.text("OK"));
  objc.send<void>(application, "activateIgnoringOtherApps:", true);
  objc.send<long>(alert, "runModal");
  return true;
}

std::string run_system_picker(const std::string& kind) {
  if (!is_main_thread()) throw ValidationError("The native picker must run on the main thread.");
  ObjectiveC objc({"The native picker is unavailable.", "The native picker could not be created."});
  Pool pool(objc);
  Object application = accessory_application(objc);
  Object panel = objc.send(objc.type("NSOpenPanel"), "openPanel");
  bool folder = kind == "folder";
  objc.send<void>(panel, "setCanChooseDirectories:", folder);
  objc.send<void>(panel, "setCanChooseFiles:", !folder);
  objc.send<void>(panel, "setAllowsMultipleSelection:", false);
  objc.send<void>(panel, "setResolvesAliases:", false);
  objc.send<void>(panel, "setCanCreateDirectories:", false);
  objc.send<void>(panel, "setTreatsFilePackagesAsDirectories:", false);
  DialogTexts texts = dialog_texts(kind);
  objc.send<void>(panel, "setTitle:", objc.text(texts.title));
  objc.send<void>(panel, "setPrompt:", objc.text(texts.button));
  if (!folder) {
    Object types = objc.send(objc.type("NSArray"), "arrayWithObject:", objc.text("jsonl"));
    objc.send<void>(panel, "setAllowedFileTypes:", types);
    objc.send<void>(panel, "setAllowsOtherFileTypes:", false);
  }
  objc.send<void>(application, "activateIgnoringOtherApps:", true);
  if (objc.send<long>(panel, "runModal") != MODAL_OK) return "";
  Object path = objc.send(objc.send(panel, "URL"), "path");
  const char* utf8 = objc.send<const char*>(path, "UTF8String");
  if (utf8 == nullptr) throw ValidationError("The selected path could not be read.");
  return utf8;
}

}  // namespace companion
