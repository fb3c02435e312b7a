// The event hub: publish and subscribe between engine components and the user interface.
//
// A subscriber names the managed thread it wants to receive on, itself and a member function taking
// `const E&`. `fire` hands every subscriber of E its own copy on its thread (queued, also when the firer
// runs on that thread); `fireSync` calls a subscriber on the firing thread directly when it names that
// thread, and otherwise posts a copy and waits until it ran. Event types are keyed by the address of
// their `getName` text (one address per type).
//
// Threads and locks:
// - Any thread may subscribe, unsubscribe and fire, also from inside a delivery.
// - The hub's reader-writer lock guards the map of dispatchers only: taken for writing while a type's
//   dispatcher is found or created, for reading while one is looked up. Dispatchers live as long as
//   the hub, so nothing is held once a dispatcher is found.
// - Each dispatcher keeps its listeners as an immutable snapshot (copy on write), swapped under the
//   dispatcher's own small mutex. A firing takes the current snapshot and delivers without any lock,
//   so a subscriber may add or remove subscriptions (also during a synchronous delivery) without
//   deadlock, and a delivery never sees a half-changed list.
// - Subscription ids come from one atomic counter: consecutive across types, unique, never reused.
// - RemoveListener marks the subscription inactive and then waits for the fires already past their
//   active check to finish posting, so once it returned no fire of that subscription touches its
//   thread: the owner may destroy the thread right afterwards. A delivery already queued is dropped
//   when it reaches the head of the subscriber's queue (or discarded with the thread), so once
//   RemoveListener returned on the subscriber's own thread no event reaches the object either. The
//   wait covers only the check, the event copy and the post: never the listener's run nor a
//   synchronous poster's wait, so a listener may unsubscribe itself or others from inside a delivery.
//   A subscription's thread must outlive the subscription.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "engine/framework/callback.h"
#include "engine/framework/managed_thread.h"
#include "runtime/system/lock.h"

class IEventDispatcher {
public:
    virtual ~IEventDispatcher() = default;
};

// What a subscription shares with its fires in flight and its queued deliveries.
class SubscriptionState {
public:
    bool isActive() const { return m_active.load(std::memory_order_acquire); }

    // Called by a fire before it looks at the listener's thread; false once the subscription ended.
    bool enterFire() {
        std::lock_guard lock(m_mutex);
        if (!isActive()) {
            return false;
        }
        ++m_firing;
        return true;
    }
    // Called by that fire once its post is queued (or it called the listener directly).
    void leaveFire() {
        std::lock_guard lock(m_mutex);
        if (--m_firing == 0) {
            m_idle.notify_all();
        }
    }
    // Ends the subscription and returns once no fire is between enterFire and leaveFire.
    void deactivate() {
        std::unique_lock lock(m_mutex);
        m_active.store(false, std::memory_order_release);
        if (m_firing > 0) {
            WaitingRemovalsForTesting().fetch_add(1, std::memory_order_relaxed);
            m_idle.wait(lock, [this] { return m_firing == 0; });
            WaitingRemovalsForTesting().fetch_sub(1, std::memory_order_relaxed);
        }
    }

    // Removals of the process now waiting for fires in flight, for tests.
    static std::atomic<int>& WaitingRemovalsForTesting() {
        static std::atomic<int> waiting{0};
        return waiting;
    }

private:
    std::atomic<bool> m_active{true};
    std::mutex m_mutex;
    std::condition_variable m_idle;
    int m_firing = 0;  // under m_mutex
};

template <class E>
class IEventListener {
public:
    IEventListener() : m_state(std::make_shared<SubscriptionState>()) {}
    virtual ~IEventListener() = default;

    // async: queue a copy on the listener's thread; otherwise call now when on that thread, else queue
    // a copy and wait until it ran.
    virtual void deliver(const E& event, bool async) = 0;

    // Ends the subscription; waits for the fires in flight to finish their post.
    void deactivate() { m_state->deactivate(); }
    bool isActive() const { return m_state->isActive(); }

protected:
    // Shared with the queued deliveries, which check it before calling the object.
    std::shared_ptr<SubscriptionState> m_state;
};

template <class L, class E>
class EventListener : public IEventListener<E> {
public:
    using Method = void (L::*)(const E&);

    EventListener(IManagedThread* thread, L* object, Method method)
        : m_thread(thread), m_object(object), m_method(method) {}

    void deliver(const E& event, bool async) override {
        if (!this->m_state->enterFire()) {
            return;
        }
        // From here to leaveFire the subscription's thread is touched: a removal waits for it.
        if (!async && m_thread->isCurrentThread()) {
            this->m_state->leaveFire();
            (m_object->*m_method)(event);
            return;
        }
        if (async) {
            postCopy(event, nullptr);
            return;
        }
        // The wait happens after leaveFire, so a listener that unsubscribes while a synchronous fire
        // waits for it cannot deadlock; a delivery discarded with its thread still releases the wait.
        auto done = std::make_shared<Completion>();
        postCopy(event, done);
        done->wait();
    }

private:
    // Calls the object only while its subscription is active.
    class GuardedCall : public IFunctor<void(const E&)> {
    public:
        GuardedCall(std::shared_ptr<SubscriptionState> state, L* object, Method method)
            : m_state(std::move(state)), m_object(object), m_method(method) {}
        void call(const E& event) override {
            if (m_state->isActive()) {
                (m_object->*m_method)(event);
            }
        }

    private:
        std::shared_ptr<SubscriptionState> m_state;
        L* m_object;
        Method m_method;
    };

    // Set once the synchronous delivery's callback was destroyed, run or not.
    struct Completion {
        void set() {
            std::lock_guard lock(mutex);
            done = true;
            ready.notify_all();
        }
        void wait() {
            std::unique_lock lock(mutex);
            ready.wait(lock, [this] { return done; });
        }
        std::mutex mutex;
        std::condition_variable ready;
        bool done = false;
    };

    class CompletingCallback : public ICallback {
    public:
        CompletingCallback(std::unique_ptr<ICallback>&& inner, std::shared_ptr<Completion> done)
            : m_inner(std::move(inner)), m_done(std::move(done)) {}
        ~CompletingCallback() override {
            m_inner.reset();
            m_done->set();
        }
        void run() override { m_inner->run(); }

    private:
        std::unique_ptr<ICallback> m_inner;
        std::shared_ptr<Completion> m_done;
    };

    // Copies the event into a callback and queues it on the listener's thread, then ends the fire's
    // hold on the subscription (also when the copy or the post throws).
    void postCopy(const E& event, std::shared_ptr<Completion> done) {
        struct Leave {
            ~Leave() { state->leaveFire(); }
            SubscriptionState* state;
        } leave{this->m_state.get()};
        std::unique_ptr<ICallback> callback =
            std::make_unique<Callback01<const E&>>(new GuardedCall(this->m_state, m_object, m_method), event);
        if (done) {
            callback = std::make_unique<CompletingCallback>(std::move(callback), std::move(done));
        }
        m_thread->post(callback.release(), false);
    }

    IManagedThread* m_thread;
    L* m_object;
    Method m_method;
};

template <class E>
class EventDispatcher : public IEventDispatcher {
public:
    using Listeners = std::map<int32_t, std::shared_ptr<IEventListener<E>>>;

    // The hub's teardown ends every subscription: deliveries still queued are dropped.
    ~EventDispatcher() override {
        for (const auto& [id, listener] : *m_listeners) {
            listener->deactivate();
        }
    }

    void addListener(int32_t id, std::shared_ptr<IEventListener<E>> listener) {
        std::lock_guard lock(m_mutex);
        auto next = std::make_shared<Listeners>(*m_listeners);
        next->emplace(id, std::move(listener));
        m_listeners = std::move(next);
    }

    // Deactivates and drops the listener; false when the id is not subscribed here.
    bool removeListener(int32_t id) {
        std::shared_ptr<IEventListener<E>> removed;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_listeners->find(id);
            if (it == m_listeners->end()) {
                return false;
            }
            removed = it->second;
            auto next = std::make_shared<Listeners>(*m_listeners);
            next->erase(id);
            m_listeners = std::move(next);
        }
        removed->deactivate();
        return true;
    }

    // Every listener in ascending subscription id, queued copies.
    void deliverToAll(const E& event) { deliver(event, true); }
    // Every listener in ascending subscription id, each completed before the next.
    void deliverToAllSync(const E& event) { deliver(event, false); }

    size_t listenerCountForTesting() { return snapshot()->size(); }

private:
    std::shared_ptr<const Listeners> snapshot() {
        std::lock_guard lock(m_mutex);
        return m_listeners;
    }

    void deliver(const E& event, bool async) {
        const std::shared_ptr<const Listeners> listeners = snapshot();
        for (const auto& [id, listener] : *listeners) {
            listener->deliver(event, async);
        }
    }

    std::mutex m_mutex;
    std::shared_ptr<const Listeners> m_listeners = std::make_shared<Listeners>();
};

class EventManager {
public:
    EventManager() = default;
    // Destroys every dispatcher and the listeners left in them.
    ~EventManager() = default;
    EventManager(const EventManager&) = delete;
    EventManager& operator=(const EventManager&) = delete;

    // The process's hub, built on first use.
    static EventManager& getInstance();

    // Subscribes object->method on `thread` to E; returns the subscription id (0, 1, 2, ... across types).
    template <class L, class E>
    int32_t AddListener(IManagedThread* thread, L* object, void (L::*method)(const E&)) {
        EventDispatcher<E>* dispatcher = findOrCreateDispatcher<E>();
        const int32_t id = m_nextId.fetch_add(1, std::memory_order_relaxed);
        dispatcher->addListener(id, std::make_shared<EventListener<L, E>>(thread, object, method));
        return id;
    }

    // Ends subscription `id` of E; ignores an id that E does not hold.
    template <class E>
    void RemoveListener(int32_t id) {
        if (EventDispatcher<E>* dispatcher = findDispatcher<E>()) {
            dispatcher->removeListener(id);
        }
    }

    // Queues a copy of `event` to every subscriber of E. The copies are made before it returns.
    template <class E>
    void fire(const E& event) {
        if (EventDispatcher<E>* dispatcher = findDispatcher<E>()) {
            dispatcher->deliverToAll(event);
        }
    }

    // Delivers `event` to every subscriber of E and returns once each has run. Every subscriber's thread
    // must run (or be pumped, or be the caller's).
    template <class E>
    void fireSync(const E& event) {
        if (EventDispatcher<E>* dispatcher = findDispatcher<E>()) {
            dispatcher->deliverToAllSync(event);
        }
    }

    // Subscribers of E, for tests.
    template <class E>
    size_t listenerCountForTesting() {
        EventDispatcher<E>* dispatcher = findDispatcher<E>();
        return dispatcher != nullptr ? dispatcher->listenerCountForTesting() : 0;
    }

private:
    template <class E>
    static const void* keyOf() {
        return static_cast<const void*>(E::getName());
    }

    // Hold the hub's lock for a scope; an allocation failure inside must not leave it taken.
    struct ReadHold {
        explicit ReadHold(CJUXRWLock& lock) : lock(lock) { lock.LockRead(); }
        ~ReadHold() { lock.UnlockRead(); }
        CJUXRWLock& lock;
    };
    struct WriteHold {
        explicit WriteHold(CJUXRWLock& lock) : lock(lock) { lock.LockWrite(); }
        ~WriteHold() { lock.UnlockWrite(); }
        CJUXRWLock& lock;
    };

    template <class E>
    EventDispatcher<E>* findDispatcher() {
        ReadHold hold(m_lock);
        auto it = m_dispatchers.find(keyOf<E>());
        // The key is unique to E, so the dispatcher stored under it is E's.
        return it != m_dispatchers.end() ? static_cast<EventDispatcher<E>*>(it->second.get()) : nullptr;
    }

    template <class E>
    EventDispatcher<E>* findOrCreateDispatcher() {
        WriteHold hold(m_lock);
        std::unique_ptr<IEventDispatcher>& entry = m_dispatchers[keyOf<E>()];
        if (!entry) {
            entry = std::make_unique<EventDispatcher<E>>();
        }
        return static_cast<EventDispatcher<E>*>(entry.get());
    }

    CJUXRWLock m_lock;
    std::map<const void*, std::unique_ptr<IEventDispatcher>> m_dispatchers;
    std::atomic<int32_t> m_nextId{0};
};
