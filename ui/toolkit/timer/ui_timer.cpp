#include "ui/toolkit/timer/ui_timer.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "platform/time/clock.h"
#include "ui/toolkit/dialogs/toolkit_messages.h"

namespace JUX {
namespace {

// A thread timer's procedure gets no context but its id: the services whose timer runs, by timer id.
// GUI thread only, like the services themselves. Never destroyed: the shared service's destructor runs
// among the statics at exit and may still have a timer to take out of it.
std::vector<std::pair<UINT_PTR, CUITimerService*>>& RunningTimers() {
    static auto* timers = new std::vector<std::pair<UINT_PTR, CUITimerService*>>;
    return *timers;
}

}  // namespace

bool IsAnimationRangeEmpty(const AnimationRecord& r) {
    return r.from == 0 && r.to == 0 && r.position == 0 && r.previous == 0;
}

bool CUITimerService::KeyOrder::operator()(const Key& a, const Key& b) const {
    const auto wa = reinterpret_cast<uintptr_t>(a.window);
    const auto wb = reinterpret_cast<uintptr_t>(b.window);
    if (wa != wb) return wa < wb;
    return a.id > b.id;
}

CUITimerService::~CUITimerService() { KillAnimationTimer(); }

CUITimerService& CUITimerService::Instance() {
    static CUITimerService service;
    return service;
}

void CUITimerService::SetAnimationTimerInterval(uint32_t ms) {
    if (ms != 0) ms = std::clamp<uint32_t>(ms, 10, 0x7FFFFFFFu);
    KillAnimationTimer();
    interval_ = ms;
    if (interval_ != 0) StartTimer();
}

void CUITimerService::StartTimer() {
    lastTick_ = GetTickCount();
    timerId_ = SetTimer(nullptr, 0, interval_, &CUITimerService::TimerProc);
    if (timerId_ != 0) RunningTimers().emplace_back(timerId_, this);
}

void CUITimerService::EnsureAnimationTimer() {
    if (timerId_ == 0 && interval_ != 0) StartTimer();
}

void CUITimerService::KillAnimationTimer() {
    if (timerId_ == 0) return;
    KillTimer(nullptr, timerId_);
    auto& timers = RunningTimers();
    std::erase_if(timers, [this](const auto& entry) { return entry.first == timerId_; });
    timerId_ = 0;
}

void CUITimerService::TimerProc(HWND, UINT, UINT_PTR id, DWORD) {
    // The tick may kill and restart timers, so the list is not walked while it runs.
    CUITimerService* target = nullptr;
    for (const auto& [timer, service] : RunningTimers()) {
        if (timer == id) target = service;
    }
    if (target != nullptr) target->OnAnimationTimer();
}

void CUITimerService::SendStep(HWND window, UINT id, AnimationRecord record) {
    SendMessageW(window, kMsgAnimationStep, id, reinterpret_cast<LPARAM>(&record));
}

void CUITimerService::StartAnimation(HWND window, UINT id, const AnimationRecord& given) {
    AnimationRecord record = given;
    record.to = std::max(record.to, record.from);
    record.position = std::clamp(record.position, record.from, record.to);
    record.previous = record.position;
    if (interval_ != 0 && record.position < record.to) {
        const bool wasEmpty = table_.empty();
        table_.emplace(Key{window, id}, record);  // a running pair keeps its entry
        if (wasEmpty) EnsureAnimationTimer();
        return;
    }
    record.position = record.to;
    StopAnimation(window, id);
    SendStep(window, id, record);
}

void CUITimerService::StopAnimation(HWND window, UINT id) {
    table_.erase(Key{window, id});
    if (table_.empty()) KillAnimationTimer();
}

void CUITimerService::StopWindowAnimations(HWND window) {
    std::erase_if(table_, [window](const auto& entry) { return entry.first.window == window; });
    if (table_.empty()) KillAnimationTimer();
}

const AnimationRecord* CUITimerService::FindAnimation(HWND window, UINT id) const {
    auto it = table_.find(Key{window, id});
    return it == table_.end() ? nullptr : &it->second;
}

void CUITimerService::OnAnimationTimer() {
    if (interval_ == 0) return;
    const DWORD now = GetTickCount();
    const uint32_t steps = (now - lastTick_) / interval_;  // unsigned: a wrap of the tick count is harmless
    if (steps == 0) return;
    lastTick_ = now;

    std::vector<std::pair<Key, AnimationRecord>> changes;
    for (auto it = table_.begin(); it != table_.end();) {
        if (!IsWindow(it->first.window)) {
            it = table_.erase(it);
            continue;
        }
        AnimationRecord& r = it->second;
        r.previous = r.position;
        const uint32_t sum = r.position + steps;
        const bool overflowed = sum < r.position;
        bool finished = false;
        if (r.to == kEndlessAnimation) {
            r.position = sum;
        } else if (overflowed) {
            // The range restarts rather than ends: the position goes round from `from`.
            r.previous = r.from;
            r.position = std::clamp(r.from + steps % (r.to - r.from), r.from, r.to);
        } else if (sum >= r.to) {
            r.position = r.to;
            finished = true;
        } else {
            r.position = sum;
        }
        changes.emplace_back(it->first, r);
        it = finished ? table_.erase(it) : std::next(it);
    }
    if (table_.empty()) KillAnimationTimer();
    for (const auto& [key, record] : changes) SendStep(key.window, key.id, record);
}

}  // namespace JUX
