/*
 * Keeps the single listener behind a reader-writer lock. SetReadingSink swaps it under the
 * exclusive lock, so it returns only after every notifier that holds the shared lock has left.
 * NotifyReadingSink checks the flag first and calls the listener under the shared lock.
 */
#include "acquisition/ReadingSink.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace {
std::shared_mutex SinkLock;
ReadingSinkFn SinkFn = nullptr;
void *SinkContext = nullptr;
// Lets the connectors skip the lock while nobody listens.
std::atomic<bool> SinkSet{false};
}  // namespace

void SetReadingSink(ReadingSinkFn fn, void *context)
{
    std::unique_lock<std::shared_mutex> lock(SinkLock);
    SinkFn = fn;
    SinkContext = context;
    SinkSet.store(fn != nullptr, std::memory_order_release);
}

void NotifyReadingSink(const AcceptedReading &reading)
{
    if (!SinkSet.load(std::memory_order_acquire))
        return;
    std::shared_lock<std::shared_mutex> lock(SinkLock);
    if (SinkFn)
        SinkFn(reading, SinkContext);
}
