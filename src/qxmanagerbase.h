#pragma once

// Life-cycle hooks of the core managers: onInit after a login, onDestroy at logout.
class QXManagerBase {
public:
    virtual ~QXManagerBase() = default;
    virtual void onInit() {}
    virtual void onDestroy() {}
};
