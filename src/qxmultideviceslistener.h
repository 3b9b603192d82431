#pragma once

#include <string>
#include <vector>

namespace quorvix {

// Hears what the user's other devices did to contacts, groups, threads and
// do-not-disturb settings. Calls arrive on the session's "CallbackTaskQueue" thread.
class QXMultiDevicesListener {
public:
    virtual ~QXMultiDevicesListener() = default;
    virtual void onContactMultiDevicesEvent(int event, const std::string& target, const std::string& ext) {
        (void)event;
        (void)target;
        (void)ext;
    }
    virtual void onGroupMultiDevicesEvent(int event, const std::string& target,
                                          const std::vector<std::string>& usernames) {
        (void)event;
        (void)target;
        (void)usernames;
    }
    virtual void onThreadMultiDevicesEvent(int event, const std::string& target,
                                           const std::vector<std::string>& usernames) {
        (void)event;
        (void)target;
        (void)usernames;
    }
    virtual void onUndisturbMultiDevicesEvent(const std::string& data) { (void)data; }
};

// What the managers call to relay a multi-device event to the client's listeners.
class QXMultiDevicesCallbackInterface {
public:
    virtual ~QXMultiDevicesCallbackInterface() = default;
    virtual void onContactMultiDevicesCallback(int event, const std::string& target, const std::string& ext) = 0;
    virtual void onGroupMultiDevicesCallback(int event, const std::string& target,
                                             const std::vector<std::string>& usernames) = 0;
    virtual void onThreadMultiDevicesCallback(int event, const std::string& target,
                                              const std::vector<std::string>& usernames) = 0;
};

}  // namespace quorvix
