// Pause and resume: the user's pause flag (U, setting "Paused": "0"/"1") and the system pause state
// (S, setting "SystemPauseState": 0 none, 1 resume allowed, 2 paused by the system), both text values
// under the settings root, read at Start and kept across restarts.
//
// States and transitions (pause = stop the data-moving services, resume = start them again; every row
// that changes U or S fires exactly one change notice, also the "event only" ones):
//
//   From              Event                        To            Engine action
//   U=0, S=0          user pause                   U=1, S=0      pause
//   U=0, S=0          free space < 50 MiB          U=0, S=2      pause
//   U=1, S=0          user resume                  U=0, S=0      resume
//   U=1, S=0          free space < 50 MiB          U=1, S=2      event only
//   any, S=2          user pause or resume         unchanged     none
//   any, S=2          free space 50 to 200 MiB     S=1           event only
//   U,   S=1          user pause                   unchanged     none
//   U,   S=1          user resume                  U=0, S=0      resume
//   U,   S=1          free space < 50 MiB          U,   S=2      event only
//   U=0, S=1 or 2     free space >= 200 MiB        U=0, S=0      resume
//   U=1, S=1 or 2     free space >= 200 MiB        U=1, S=0      event only
//   S=0               free space 50 MiB or more    unchanged     none
//   U,   S other      user resume                  U=0, S kept   resume (a stored state outside 0..2)
//
// Threads and locks: the user interface thread, the engine-call thread and the watchdog make the
// requests; the starter thread holds the transitions while it starts the services (HoldTransitions).
// The pause lock serialises transitions, including the services' stops and starts they wait for, and
// is taken alone. U and S are atomics written under it and read without it, so IsPaused and
// IsResumeAllowed answer at once even while a transition waits for a service to stop, and a service
// being stopped may ask them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "engine/core/engine_services.h"
#include "engine/framework/result_codes.h"
#include "runtime/text/ref_string.h"

class CJUXSetting;

inline constexpr WCHAR kPausedSetting[] = u"Paused";
inline constexpr WCHAR kSystemPauseStateSetting[] = u"SystemPauseState";

// The setting `name` under root: when write is false and the stored text is not empty, or `given` is
// empty, the stored text (0). Otherwise `given` is stored: 0 and `given`, or 19 and the empty text when
// the store failed (the tree keeps `given` in memory). A null root has nothing stored and stores nothing.
ResultCode GetOrSetSetting(CJUXSetting* root, const WCHAR* name, TJUXStringW& value, const WCHAR* given, bool write);

// What a pause stops and a resume starts.
struct FSPauseTargets {
    IFSDirChecker* dirChecker = nullptr;
    IFSStoragePeer* storagePeer = nullptr;
    IFSNetwork* network = nullptr;
    IFSChangeManager* changeManager = nullptr;
};

class CFSPauseState {
public:
    // `changed` is called once per change of U or S, under the pause lock.
    CFSPauseState(CJUXSetting* root, FSPauseTargets targets, std::function<void()> changed);

    // Reads both settings, writing "0" for a missing or empty one; the result of the second.
    ResultCode LoadPauseState();

    void PauseSync();
    void ResumeSync();
    void SystemPauseSync();
    void EnableSystemPauseResume();
    void SystemResumeSync();

    // U set or S not 0.
    bool IsPaused() const { return m_user.load() || m_system.load() != 0; }
    // S is not 2.
    bool IsResumeAllowed() const { return m_system.load() != 2; }
    bool UserPaused() const { return m_user.load(); }
    int32_t SystemState() const { return m_system.load(); }

    // Holds off every transition while the holder starts services after reading IsPaused.
    std::unique_lock<std::mutex> HoldTransitions() { return std::unique_lock(m_lock); }

private:
    void PauseEngine();
    void ResumeEngine();
    void SetUser(bool paused);
    void SetSystem(int32_t state);

    CJUXSetting* m_root;
    FSPauseTargets m_targets;
    std::function<void()> m_changed;
    std::mutex m_lock;
    std::atomic<bool> m_user{false};
    std::atomic<int32_t> m_system{0};
};
