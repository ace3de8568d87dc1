// Encoding items ahead on helper threads while the calling thread writes them strictly
// in order (internal to the cache code).
//
// The blocks of a frame file must reach the file one after another, but each block
// encodes on its own and encoding is most of a save's work. Helpers from the process's
// pool (platform/HelperPool.h) encode the next items into a few slots of memory; the
// calling thread writes the slots out in item order. When the caller reaches an item
// that no helper has taken yet, it encodes that item straight into the file itself
// instead of waiting for one: a helper the scheduler has not run yet (a busy machine)
// then holds nothing up, and with no helper at all the stream is the plain write of one
// item after another. Only an item a helper has already started is waited for.
//
// Item k always goes to slot k % slots, and a helper takes an item only once the slot
// is free (the item before it there was written, or was encoded by the caller and never
// held one), so at most `slots` encodings are held at once and helpers keep encoding
// ahead while the caller encodes an item itself. Every item is encoded once, by a helper
// or by the caller, and the bytes written do not depend on who encoded what.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/HelperPool.h"

namespace cache_detail {

/// What a helper's encoding of one item came to.
enum class Encoded : uint8_t {
    Ready,   ///< the slot holds the item: the caller writes it
    Failed,  ///< the item cannot be encoded: the stream stops before it
    Direct,  ///< not encoded (no memory for the slot): the caller encodes it itself
};

/// Streams items [0, items) in order and returns how many were written whole (`items`
/// when all were). On the helpers, encode(item, slot) -> Encoded fills slot `slot`
/// (< slots); on the caller, write(item, slot) -> bool writes a slot a helper filled and
/// direct(item) -> bool encodes an item straight into the output. The first write or
/// direct that fails, or an item whose encoding failed, stops the stream: nothing after
/// it is written, helpers take no further item, and the count returned is that item's
/// index. An exception of encode, write or direct stops the stream the same way and is
/// rethrown here once every helper has returned (the first one, if several threw).
/// With no helpers or no slots every item goes through direct, in order.
template <class Encode, class Write, class Direct>
size_t StreamInOrder(size_t items, size_t slots, size_t helpers, Encode&& encode, Write&& write, Direct&& direct,
                     HelperPool& pool = HelperPool::Shared())
{
    // A helper without a slot to fill would only wait.
    helpers = std::min({helpers, slots, items > 0 ? items - 1 : size_t{0}});
    if (helpers == 0) {
        size_t k = 0;
        while (k < items && direct(k)) ++k;
        return k;
    }

    struct Shared {
        std::mutex mutex;
        std::condition_variable callerWake;  ///< a slot was filled, or the stream stops
        std::condition_variable helperWake;  ///< a slot came free, or the stream stops
        size_t next = 0;                     ///< first item nobody has taken
        bool stop = false;
        std::vector<bool> busy;              ///< per slot: taken by a helper, not yet written
        std::vector<bool> filled;            ///< per slot: a helper's result is waiting
        std::vector<Encoded> result;         ///< per slot: that result
        std::exception_ptr error;
    } s;
    s.busy.assign(slots, false);
    s.filled.assign(slots, false);
    s.result.assign(slots, Encoded::Failed);

    auto helper = [&] {
        std::unique_lock<std::mutex> lock(s.mutex);
        for (;;) {
            s.helperWake.wait(lock, [&] { return s.stop || s.next >= items || !s.busy[s.next % slots]; });
            if (s.stop || s.next >= items) return;
            const size_t k = s.next++;
            const size_t slot = k % slots;
            s.busy[slot] = true;
            lock.unlock();
            Encoded r = Encoded::Failed;
            std::exception_ptr error;
            try {
                r = encode(k, slot);
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            s.result[slot] = r;
            s.filled[slot] = true;
            if (error) {
                if (!s.error) s.error = error;
                s.stop = true;
                s.helperWake.notify_all();
            }
            s.callerWake.notify_one();
        }
    };

    size_t done = 0;
    auto caller = [&] {
        try {
            for (; done < items; ++done) {
                std::unique_lock<std::mutex> lock(s.mutex);
                if (s.stop) return;  // a helper threw
                if (s.next == done) {
                    // Nobody has started it: encoding it here beats waiting for a helper,
                    // and the helpers may go on with the items after it.
                    ++s.next;
                    s.helperWake.notify_one();
                    lock.unlock();
                    if (!direct(done)) return;
                    continue;
                }
                const size_t slot = done % slots;
                s.callerWake.wait(lock, [&] { return s.filled[slot] || s.stop; });
                if (!s.filled[slot]) return;
                s.filled[slot] = false;
                const Encoded r = s.result[slot];
                lock.unlock();
                bool ok = false;
                if (r == Encoded::Ready) ok = write(done, slot);
                else if (r == Encoded::Direct) ok = direct(done);
                if (!ok) return;
                lock.lock();
                // The slot is free for the item `slots` further on.
                s.busy[slot] = false;
                s.helperWake.notify_one();
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (!s.error) s.error = std::current_exception();
            s.stop = true;
        }
    };

    const std::thread::id self = std::this_thread::get_id();
    pool.Run(helpers, [&] {
        if (std::this_thread::get_id() != self) {
            helper();
            return;
        }
        caller();
        // Helpers still waiting for a slot or an item have nothing left to do.
        std::lock_guard<std::mutex> lock(s.mutex);
        s.stop = true;
        s.helperWake.notify_all();
    });
    if (s.error) std::rethrow_exception(s.error);
    return done;
}

}  // namespace cache_detail
