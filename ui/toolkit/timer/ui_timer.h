// The UI timer service: every animation of the user interface runs on one shared thread timer.
//
// Model
// - CUITimerService owns the animation table, keyed by (window, animation id) and ordered by window,
//   then by descending id; the id of the shared thread timer (0 = not running); the interval in
//   milliseconds (0 = animations off); and the 32-bit tick count of the last advance.
// - A window starts an animation under an id of its own. Each tick advances every animation by the
//   number of whole intervals elapsed since the last advance and sends the window one
//   kMsgAnimationStep (wParam id, lParam pointer to its AnimationRecord, valid during the call).
// - The table is complete before the first step message of a tick, so handlers may start and stop
//   animations freely. Entries of destroyed windows are dropped silently.
// - The timer runs while the table is non-empty (and, after SetAnimationTimerInterval, until the
//   first tick finds the table empty).
// - Instance() is the process's one service; tests construct their own.
// - Threads: GUI thread only; no locks. Ticks come from the platform clock (GetTickCount), so tests
//   drive it with the fake clock.
#pragma once

#include <cstdint>
#include <map>

#include "platform/gui/window/window_types.h"

namespace JUX {

// An animation's range and place: from, to (0xFFFFFFFF = endless), position, previous position.
struct AnimationRecord {
    uint32_t from = 0;
    uint32_t to = 0;
    uint32_t position = 0;
    uint32_t previous = 0;
};

inline constexpr uint32_t kEndlessAnimation = 0xFFFFFFFFu;

// True when all four values are 0.
bool IsAnimationRangeEmpty(const AnimationRecord& record);

class CUITimerService {
public:
    CUITimerService() = default;
    // Kills the shared timer when it runs.
    ~CUITimerService();
    CUITimerService(const CUITimerService&) = delete;
    CUITimerService& operator=(const CUITimerService&) = delete;

    // The process's service.
    static CUITimerService& Instance();

    // 0 switches animations off; 1 to 9 become 10, values above 0x7FFFFFFF become 0x7FFFFFFF.
    // Restarts the timer (from now) whenever the new interval is non-zero, animations or not.
    void SetAnimationTimerInterval(uint32_t ms);
    // Starts animation `id` of `window` unless that pair runs already (the running one is kept).
    // With animations off, or a position already at the end, the window gets its final step at once.
    void StartAnimation(HWND window, UINT id, const AnimationRecord& record);
    // Removes the pair if it runs; no message. The timer stops when the table empties.
    void StopAnimation(HWND window, UINT id);
    // Removes every animation of `window` (windows call it when destroyed).
    void StopWindowAnimations(HWND window);
    // Starts the timer from now when none runs and the interval is non-zero.
    void EnsureAnimationTimer();
    void KillAnimationTimer();
    // One tick: advances, then sends the step messages.
    void OnAnimationTimer();

    uint32_t Interval() const { return interval_; }
    UINT_PTR TimerId() const { return timerId_; }
    size_t AnimationCount() const { return table_.size(); }
    // The running animation of the pair, or null.
    const AnimationRecord* FindAnimation(HWND window, UINT id) const;

private:
    struct Key {
        HWND window;
        UINT id;
    };
    struct KeyOrder {
        bool operator()(const Key& a, const Key& b) const;
    };

    static void TimerProc(HWND, UINT, UINT_PTR id, DWORD);
    static void SendStep(HWND window, UINT id, AnimationRecord record);
    void StartTimer();

    std::map<Key, AnimationRecord, KeyOrder> table_;
    UINT_PTR timerId_ = 0;
    uint32_t interval_ = 0;
    DWORD lastTick_ = 0;
};

}  // namespace JUX
