// The bounded name lookup of TCP consoles: the system's resolver has no time-out of its own
// that the caller could set, so it runs on a thread that the call waits for until its deadline.
#include "console/ConsoleLink.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace console {

namespace {

// One lookup under way, shared by its thread and every call that waits for it.
struct Lookup {
    std::mutex mutex;
    std::condition_variable answered;
    bool bAnswered = false;
    bool bFound = false;
    std::vector<std::string> addresses;
    std::string error;
};

// Never destroyed: a lookup left behind may end after the program's statics are gone.
struct Lookups {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Lookup>> byHost;
};
Lookups &InFlight()
{
    static Lookups *lookups = new Lookups;
    return *lookups;
}

std::atomic<NameLookup> g_standIn{nullptr};

}  // namespace

void SetNameLookup(NameLookup lookup) { g_standIn = lookup; }

bool LookUpWithin(const std::string &host, const Deadline &deadline,
                  std::vector<std::string> &addresses, std::string &error)
{
    std::shared_ptr<Lookup> lookup;
    {
        Lookups &all = InFlight();
        std::lock_guard<std::mutex> lock(all.mutex);
        std::shared_ptr<Lookup> &slot = all.byHost[host];
        if (!slot) {
            slot = std::make_shared<Lookup>();
            const NameLookup resolve = g_standIn ? g_standIn.load() : SystemNameLookup;
            try {
                std::thread([lookup = slot, host, resolve] {
                    std::vector<std::string> found;
                    std::string why;
                    const bool bFound = resolve(host, found, why);
                    {
                        Lookups &every = InFlight();
                        std::lock_guard<std::mutex> hosts(every.mutex);
                        const auto it = every.byHost.find(host);
                        if (it != every.byHost.end() && it->second == lookup)
                            every.byHost.erase(it);
                    }
                    std::lock_guard<std::mutex> answer(lookup->mutex);
                    lookup->bFound = bFound;
                    lookup->addresses = std::move(found);
                    lookup->error = std::move(why);
                    lookup->bAnswered = true;
                    lookup->answered.notify_all();
                }).detach();
            } catch (const std::system_error &e) {
                all.byHost.erase(host);
                error = "the name lookup did not start: " + std::string(e.what());
                return false;
            }
        }
        lookup = slot;
    }
    std::unique_lock<std::mutex> lock(lookup->mutex);
    if (!lookup->answered.wait_for(lock, std::chrono::milliseconds(deadline.Left()),
                                   [&] { return lookup->bAnswered; })) {
        error = "no answer from the name lookup of " + host + " in time";
        return false;
    }
    addresses = lookup->addresses;
    error = lookup->error;
    return lookup->bFound;
}

}  // namespace console
