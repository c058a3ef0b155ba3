/*
 * Runs the MQTT publisher on three kinds of threads sharing m_ and cv_. Connector threads call
 * Sink, which appends a reading to its station's deque. The sender thread in SendLoop takes
 * readings round robin, publishes them and records their message ids in handed_. The library's
 * network thread runs the callbacks, which set connected_, count acknowledgements and request
 * discovery. The library is called with m_ released. Begin must succeed before readings flow, and
 * End unwinds it: it unregisters the sink, stops the sender, publishes offline, disconnects and
 * destroys the client.
 */
#include "mqtt/Publisher.h"

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "mqtt/Counters.h"
#include "service/Log.h"

namespace mqtt {

namespace {

// State messages handed to the library and not yet acknowledged, at most; the rest wait in
// our own queues, where the bound and the drop count apply.
constexpr int kWindow = 64;
// Marks handed messages that are not state messages (status, discovery): acknowledging them
// touches no window slot and no station counter.
constexpr int kNoStation = -1;
// How long the sender gathers readings after the first one before it sends them.
constexpr std::chrono::milliseconds kGather(100);

}  // namespace

class Publisher {
public:
    // Settings and stations are held as const copies, so the caller's objects may go away after
    // Start.
    Publisher(const Settings &s, const std::vector<DWORD> &stations) : s_(s), stations_(stations) {}
    ~Publisher() { End(); }
    Publisher(const Publisher &) = delete;
    Publisher &operator=(const Publisher &) = delete;

    bool Begin();
    void End();
    // The reading-sink callback; self is the Publisher that Begin passes to SetReadingSink.
    static void Sink(const AcceptedReading &r, void *self)
    {
        static_cast<Publisher *>(self)->Enqueue(r);
    }

private:
    void Enqueue(const AcceptedReading &r);
    void SendLoop();
    bool FirstConnect(std::unique_lock<std::mutex> &lock);
    int Publish(const std::string &topic, const std::string &payload, bool retain, int *mid);
    // Notes a handed message; false when its acknowledgement came first. Holds m_.
    bool Track(int mid, int block);
    void Acknowledged(int block);
    void UpdateQueued(int block);
    void Log(const std::string &text) const { WriteLog("MQTT: " + text); }

    static void OnConnect(mosquitto *, void *self, int rc);
    static void OnDisconnect(mosquitto *, void *self, int rc);
    static void OnPublish(mosquitto *, void *self, int mid);
    static void OnMessage(mosquitto *, void *self, const mosquitto_message *msg);

    const Settings s_;
    const std::vector<DWORD> stations_;
    mosquitto *mosq_ = nullptr;
    bool libInit_ = false;
    // These two flags let End undo only the steps Begin and FirstConnect completed, so End can
    // also run after a Begin that failed halfway.
    bool loopStarted_ = false;

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<AcceptedReading> queues_[STATION_BLOCKS];
    // Per block, the state messages handed to the library and not yet acknowledged or given back;
    // inflight_ is their sum and is kept below or at kWindow by the sender.
    int inflightOf_[STATION_BLOCKS] = {};
    int inflight_ = 0;
    std::unordered_map<int, int> handed_;  // message id -> block, or kNoStation
    std::unordered_set<int> early_;        // acknowledged before Track saw them
    bool connected_ = false;
    bool stop_ = false;
    bool waiting_ = false;  // the sender waits for work: new readings must wake it
    bool discoveryDue_ = false;
    int next_ = 0;  // round robin over the stations' queues
    std::thread sender_;
};

bool Publisher::Begin()
{
    // A false return from Begin leaves libInit_ or mosq_ set; Start then resets the pointer, and
    // the destructor's End releases them.
    mosquitto_lib_init();
    libInit_ = true;
    // this is passed back as self to every callback; clean session is requested.
    mosq_ = mosquitto_new(s_.clientId.empty() ? nullptr : s_.clientId.c_str(), true, this);
    if (!mosq_) {
        Log("cannot create the client");
        return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq_, OnConnect);
    mosquitto_disconnect_callback_set(mosq_, OnDisconnect);
    mosquitto_publish_callback_set(mosq_, OnPublish);
    mosquitto_message_callback_set(mosq_, OnMessage);
    // Reconnect delay of 1 s, doubling up to 10 s.
    mosquitto_reconnect_delay_set(mosq_, 1, 10, true);
    const std::string status = StatusTopic(s_);
    // The last will: the broker publishes a retained "offline" (7 bytes) on the status topic if
    // the connection ends without a clean disconnect.
    int rc = mosquitto_will_set(mosq_, status.c_str(), 7, "offline", s_.qos, true);
    if (rc == MOSQ_ERR_SUCCESS && !s_.username.empty())
        rc = mosquitto_username_pw_set(mosq_, s_.username.c_str(),
                                       s_.password.empty() ? nullptr : s_.password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && !s_.caFile.empty())
        rc = mosquitto_tls_set(mosq_, s_.caFile.c_str(), nullptr,
                               s_.certFile.empty() ? nullptr : s_.certFile.c_str(),
                               s_.keyFile.empty() ? nullptr : s_.keyFile.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        Log(std::string("settings refused: ") + mosquitto_strerror(rc));
        return false;
    }
    // Counters are reset before the sender starts, so a new publisher counts from zero; Running is
    // raised only after every setting was accepted.
    for (StationCounters &c : Stats) {
        c.published = c.queued = c.dropped = 0;
        c.active = false;
    }
    Running.store(true, std::memory_order_relaxed);
    sender_ = std::thread([this] { SendLoop(); });
    // Registered last, so no reading reaches Enqueue before the sender thread exists.
    SetReadingSink(&Publisher::Sink, this);
    return true;
}

void Publisher::End()
{
    // Unregistered first, so that the sink is no longer registered while the rest is torn down.
    SetReadingSink(nullptr, nullptr);
    if (sender_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_);
            // stop_ is set under m_ so the sender's wait predicates see it; the sender then leaves
            // SendLoop or FirstConnect, and join returns.
            stop_ = true;
        }
        cv_.notify_all();
        sender_.join();
    }
    if (mosq_ && loopStarted_) {
        std::unique_lock<std::mutex> lock(m_);
        if (connected_) {
            // m_ is released around the library call, as everywhere else, so that callbacks on the
            // network thread that lock m_ are not held up.
            lock.unlock();
            int mid = 0;
            const int rc = Publish(StatusTopic(s_), "offline", true, &mid);
            // Track returns false when OnPublish already saw this id, so there is no wait.
            // Otherwise End waits up to 2 s for OnPublish to remove the id from handed_ or for the
            // connection to drop.
            lock.lock();
            // Waits for the broker to take "offline" before the connection goes.
            if (rc == MOSQ_ERR_SUCCESS && Track(mid, kNoStation))
                cv_.wait_for(lock, std::chrono::seconds(2),
                             [&] { return !connected_ || handed_.count(mid) == 0; });
        }
        // Set before disconnecting so that OnDisconnect treats the coming disconnect as requested
        // and logs no loss.
        stop_ = true;
        lock.unlock();
        mosquitto_disconnect(mosq_);
        // A non-forced stop waits for the network thread to end, which it does after the
        // disconnect above.
        mosquitto_loop_stop(mosq_, false);
        loopStarted_ = false;
    }
    if (mosq_) {
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
    }
    if (libInit_) {
        mosquitto_lib_cleanup();
        libInit_ = false;
    }
    // Cleared last; from then on MetricsText returns empty text.
    Running.store(false, std::memory_order_relaxed);
    Connected.store(false, std::memory_order_relaxed);
}

void Publisher::Enqueue(const AcceptedReading &r)
{
    // nIndex indexes both queues_ and Stats, so readings outside the blocks are ignored.
    if (r.nIndex < 0 || r.nIndex >= STATION_BLOCKS)
        return;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_);
        std::deque<AcceptedReading> &q = queues_[r.nIndex];
        // The oldest readings are dropped until there is room: with queueLimit 10000 and 10000
        // waiting, one is dropped and counted. The empty check keeps a limit of 0 from looping
        // forever; each queue then holds only the newest reading.
        while (!q.empty() && q.size() >= s_.queueLimit) {
            q.pop_front();
            Stats[r.nIndex].dropped.fetch_add(1, std::memory_order_relaxed);
        }
        q.push_back(r);
        Stats[r.nIndex].active.store(true, std::memory_order_relaxed);
        UpdateQueued(r.nIndex);
        // The sender is notified only when it waits, and after the lock is released, so a busy
        // sender is not woken for every reading.
        wake = waiting_;
    }
    if (wake)
        cv_.notify_all();
}

void Publisher::UpdateQueued(int block)
{
    // Counts waiting plus in-flight messages: 3 in the deque and 2 handed give 5.
    Stats[block].queued.store(queues_[block].size() + inflightOf_[block],
                              std::memory_order_relaxed);
}

int Publisher::Publish(const std::string &topic, const std::string &payload, bool retain, int *mid)
{
    // Called without m_; it returns the library's result and writes the message id through mid.
    return mosquitto_publish(mosq_, mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), s_.qos, retain);
}

bool Publisher::Track(int mid, int block)
{
    // OnPublish can run before Track when the broker is fast; its id then sits in early_. Track
    // consumes it and returns false so that the caller counts the acknowledgement itself.
    if (early_.erase(mid) != 0)
        return false;
    handed_[mid] = block;
    return true;
}

void Publisher::Acknowledged(int block)
{
    // Status and discovery messages hold no window slot.
    if (block == kNoStation)
        return;
    --inflight_;
    --inflightOf_[block];
    Stats[block].published.fetch_add(1, std::memory_order_relaxed);
    UpdateQueued(block);
}

bool Publisher::FirstConnect(std::unique_lock<std::mutex> &lock)
{
    // Once the library's thread has had a connection it reconnects by itself; a first attempt
    // that fails at once it leaves to us.
    std::chrono::seconds delay(1);
    // Entered and left with the lock held, which is released around each library call. Retries
    // with delays of 1, 2, 4, 8, 10, 10 s until a connect succeeds or stop_ is set, logging only
    // the first failure.
    for (bool logged = false; !stop_;) {
        lock.unlock();
        // An async connect that returns success can still fail later; that result reaches
        // OnConnect or OnDisconnect, and the library's own reconnect takes over.
        int rc = mosquitto_connect_async(mosq_, s_.host.c_str(), s_.port, s_.keepAlive);
        if (rc == MOSQ_ERR_SUCCESS) {
            rc = mosquitto_loop_start(mosq_);
            lock.lock();
            if (rc == MOSQ_ERR_SUCCESS)
                loopStarted_ = true;
            else
                Log(std::string("cannot start the network thread: ") + mosquitto_strerror(rc));
            // False means no network thread: SendLoop returns, and readings only pile up in the
            // queues until End.
            return loopStarted_;
        }
        if (!logged)
            Log("cannot reach " + s_.host + ":" + std::to_string(s_.port) + " yet (" +
                mosquitto_strerror(rc) + "); readings wait for it");
        logged = true;
        lock.lock();
        // The back-off wait ends early on stop_, so End is not held up by it.
        cv_.wait_for(lock, delay, [&] { return stop_; });
        delay = std::min(delay * 2, std::chrono::seconds(10));
    }
    return false;
}

void Publisher::SendLoop()
{
    // The lock is held except around library calls, so the predicates and queues are always read
    // under m_.
    std::unique_lock<std::mutex> lock(m_);
    if (!FirstConnect(lock))
        return;
    for (;;) {
        waiting_ = true;
        // Wakes for stop, for due discovery while connected, or for queued readings while
        // connected with room in the window; a full window waits for OnPublish to free a slot.
        cv_.wait(lock, [&] {
            if (stop_ || (connected_ && discoveryDue_))
                return true;
            if (!connected_ || inflight_ >= kWindow)
                return false;
            for (const auto &q : queues_)
                if (!q.empty())
                    return true;
            return false;
        });
        waiting_ = false;
        if (stop_)
            return;
        // Discovery goes before readings: seven configs for every configured station.
        if (discoveryDue_) {
            discoveryDue_ = false;
            lock.unlock();
            std::vector<int> mids;
            for (DWORD id : stations_)
                for (const Message &m : DiscoveryMessages(s_, id))
                    if (Publish(m.topic, m.payload, true, &mids.emplace_back()) != MOSQ_ERR_SUCCESS)
                        mids.pop_back();
            lock.lock();
            for (int mid : mids)
                Track(mid, kNoStation);
            continue;
        }
        // Readings of many stations go out in one wake: a wake per reading costs more than
        // the sending at a fast cycle.
        waiting_ = false;
        // Waits kGather (100 ms) after the first reading so that readings of several stations go
        // out together; only stop_ ends the wait early.
        const auto until = std::chrono::steady_clock::now() + kGather;
        cv_.wait_until(lock, until, [&] { return stop_; });
        if (stop_)
            return;
        // One message per station in turn, each station's in order.
        std::vector<std::pair<int, AcceptedReading>> batch;
        // After taking from block b, the scan restarts at b+1 with i reset, so each pass takes at
        // most one reading per station until all are empty or the window fills. Queues 0:[a,b] and
        // 2:[c] with next_ 0 give a, c, b.
        for (int i = 0; i < STATION_BLOCKS && inflight_ < kWindow;) {
            const int b = (next_ + i) % STATION_BLOCKS;
            if (queues_[b].empty()) {
                ++i;
                continue;
            }
            batch.emplace_back(b, queues_[b].front());
            queues_[b].pop_front();
            // Counted in flight before the lock is released, so the window stays bounded while the
            // publishes run outside m_.
            ++inflight_;
            ++inflightOf_[b];
            next_ = (b + 1) % STATION_BLOCKS;
            i = 0;
        }
        lock.unlock();
        std::vector<int> mids(batch.size()), results(batch.size());
        for (size_t i = 0; i < batch.size(); ++i)
            results[i] = Publish(StateTopic(s_, batch[i].second.nStationID),
                                 StateJson(batch[i].second), true, &mids[i]);
        lock.lock();
        // Backwards, so that readings put back keep their order at the front.
        for (size_t i = batch.size(); i-- > 0;) {
            const int block = batch[i].first;
            if (results[i] == MOSQ_ERR_SUCCESS) {
                // If the acknowledgement arrived during the publish, Track reports it, and the
                // message is counted as published here.
                if (!Track(mids[i], block))
                    Acknowledged(block);
                continue;
            }
            --inflight_;
            --inflightOf_[block];
            // With no connection the reading goes back to its queue, and connected_ is cleared so
            // the sender waits for OnConnect instead of retrying at once.
            if (results[i] == MOSQ_ERR_NO_CONN) {
                // Sent once the connection is back.
                queues_[block].push_front(batch[i].second);
                connected_ = false;
            } else {
                // Any other error loses the reading, which then counts as dropped.
                Stats[block].dropped.fetch_add(1, std::memory_order_relaxed);
                Log(std::string("state message dropped: ") + mosquitto_strerror(results[i]));
            }
            UpdateQueued(block);
        }
    }
}

// Runs on the network thread after each connection attempt; only rc 0 counts as connected.
void Publisher::OnConnect(mosquitto *mosq, void *self, int rc)
{
    auto *p = static_cast<Publisher *>(self);
    const std::string where = p->s_.host + ":" + std::to_string(p->s_.port);
    if (rc != 0) {
        p->Log("connection to " + where + " refused: " + mosquitto_connack_string(rc));
        return;
    }
    p->Log("connected to " + where);
    // A broker that restarted may have published the last will meanwhile.
    const std::string status = StatusTopic(p->s_);
    int mid = 0;
    // A retained "online" (6 bytes) on every connection replaces a will the broker may have
    // published.
    const bool sent = mosquitto_publish(mosq, &mid, status.c_str(), 6, "online", p->s_.qos, true) ==
                      MOSQ_ERR_SUCCESS;
    if (p->s_.discovery) {
        const std::string haStatus = p->s_.discoveryPrefix + "/status";
        // Subscribed anew on every connection, since the session is clean; OnMessage reacts to
        // what arrives there.
        mosquitto_subscribe(mosq, nullptr, haStatus.c_str(), 1);
    }
    {
        std::lock_guard<std::mutex> lock(p->m_);
        // The library sends unacknowledged messages of QoS 1 and 2 again; those of QoS 0 that
        // had not left when the connection broke are gone, and no longer hold the window.
        if (p->s_.qos == 0) {
            for (const auto &h : p->handed_) {
                if (h.second == kNoStation)
                    continue;
                --p->inflight_;
                --p->inflightOf_[h.second];
                Stats[h.second].dropped.fetch_add(1, std::memory_order_relaxed);
                p->UpdateQueued(h.second);
            }
            p->handed_.clear();
        }
        if (sent)
            p->Track(mid, kNoStation);
        p->connected_ = true;
        // When discovery is enabled, the sender resends the configs after every connection.
        p->discoveryDue_ = p->s_.discovery;
    }
    Connected.store(true, std::memory_order_relaxed);
    p->cv_.notify_all();
}

void Publisher::OnDisconnect(mosquitto *, void *self, int rc)
{
    auto *p = static_cast<Publisher *>(self);
    {
        std::lock_guard<std::mutex> lock(p->m_);
        p->connected_ = false;
        // During End the disconnect is expected, so no loss is logged.
        if (p->stop_)
            rc = 0;
    }
    Connected.store(false, std::memory_order_relaxed);
    p->cv_.notify_all();
    if (rc != 0)
        p->Log("connection to " + p->s_.host + ":" + std::to_string(p->s_.port) +
               " lost; readings wait for it");
}

void Publisher::OnPublish(mosquitto *, void *self, int mid)
{
    auto *p = static_cast<Publisher *>(self);
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(p->m_);
        auto it = p->handed_.find(mid);
        // An acknowledgement that comes before Track is remembered in early_ for Track to consume.
        if (it == p->handed_.end()) {
            p->early_.insert(mid);
            return;
        }
        const int block = it->second;
        p->handed_.erase(it);
        p->Acknowledged(block);
        // Only the stop waits for others' acknowledgements; the sender for a full window.
        wake = block == kNoStation || p->inflight_ == kWindow - 1;
    }
    if (wake)
        p->cv_.notify_all();
}

void Publisher::OnMessage(mosquitto *, void *self, const mosquitto_message *msg)
{
    auto *p = static_cast<Publisher *>(self);
    // Home Assistant announces its own start: it needs the configs again.
    const std::string payload(static_cast<const char *>(msg->payload),
                              static_cast<size_t>(msg->payloadlen > 0 ? msg->payloadlen : 0));
    // Only the exact payload "online" on exactly <prefix>/status triggers a resend, and it does so
    // each time it arrives.
    if (payload != "online" || p->s_.discoveryPrefix + "/status" != msg->topic)
        return;
    {
        std::lock_guard<std::mutex> lock(p->m_);
        p->discoveryDue_ = true;
    }
    p->cv_.notify_all();
}

// Defined where Publisher is complete, so the header's unique_ptr works with only a declaration.
void PublisherDeleter::operator()(Publisher *p) const { delete p; }

PublisherPtr Start(const Settings &settings, const std::vector<DWORD> &stations)
{
    // An empty host means the publisher is off: the result is null and the library is not
    // initialised.
    if (settings.host.empty())
        return nullptr;
    PublisherPtr p(new Publisher(settings, stations));
    // After a failed Begin, the reset runs the destructor, whose End releases whatever Begin
    // obtained.
    if (!p->Begin())
        p.reset();
    return p;
}

// The deleter destroys the publisher, and End runs in the destructor; a null p is simply left
// null.
void Stop(PublisherPtr &p) { p.reset(); }

}  // namespace mqtt
