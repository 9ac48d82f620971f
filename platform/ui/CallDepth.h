#pragma once
// The calls of an object under way, whose frames are on the stack. A wait inside such a call
// (a modal box) runs the event loop, in which the object's owner may let go of it: the object
// is then deleted only once the outermost call has returned, from the event loop.
#include <QObject>

namespace tav::ui {

class CallDepth {
public:
    explicit CallDepth(QObject* owner) : owner_(owner) {}
    CallDepth(const CallDepth&) = delete;
    CallDepth& operator=(const CallDepth&) = delete;

    // One call under way, for as long as the scope lives.
    class Scope {
    public:
        explicit Scope(CallDepth& depth) : depth_(depth) { ++depth_.depth_; }
        ~Scope() {
            if (--depth_.depth_ == 0 && depth_.released_) depth_.owner_->deleteLater();
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        CallDepth& depth_;
    };

    bool Busy() const { return depth_ > 0; }
    // Let go of: no call of the owner should start any more.
    bool Released() const { return released_; }
    // Deletes the owner now, or once the outermost call has returned; false when it waits.
    bool DeleteWhenIdle() {
        if (depth_ == 0) {
            delete owner_;
            return true;
        }
        released_ = true;
        return false;
    }

private:
    QObject* owner_;
    int depth_ = 0;
    bool released_ = false;
};

}  // namespace tav::ui
