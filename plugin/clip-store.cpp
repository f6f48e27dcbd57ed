// The module's clip store (see clip-store.h): the registry of entries, the
// worker that fills them one at a time, and the readers.
//
// An entry lives in a core shared pointer, held by the worker while it
// fills and by the users' shared pointer, whose deleter asks a fill in
// progress to break off and lets go of the core: so the last user's release
// frees a filled entry at once and a filling one as soon as its fill has
// broken off. The registry holds weak references to the users' pointer, the
// worker's queue weak references to the core: neither keeps an entry alive.

#include "clip-store.h"

#include "ff-thread.h"
#include "quorvel-log.h"
#include "store-entry.h"
#include "store-fill.h"

#include <util/platform.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace {

struct registry_slot {
	store_key key;
	std::weak_ptr<clip_store_entry> users;
};

struct store_registry {
	std::mutex mutex;
	std::condition_variable_any wake;                 // a job was queued
	std::vector<registry_slot> entries;               // mutex
	std::deque<std::weak_ptr<clip_store_entry>> jobs; // mutex: cores to fill, in order
	std::thread worker;                               // mutex
	std::stop_source worker_stop;                     // mutex: the running worker's
	bool running = false;                             // mutex
};

// Never destroyed: an entry may outlive static destruction in a host that
// unloads without shutting the store down.
store_registry &registry()
{
	static store_registry *registry = new store_registry;
	return *registry;
}

std::atomic<uint64_t> store_total{0}; // bytes all entries hold
std::atomic<uint64_t> fills_begun{0};

// The users' deleter: the last user has let go.
struct last_user_gone {
	std::shared_ptr<clip_store_entry> core;
	void operator()(clip_store_entry *) noexcept
	{
		core->abandoned.request_stop();
		core.reset();
	}
};

// Fills the core's entry, breaking off when the worker stops or the last
// user lets go.
void fill_core(clip_store_entry *core, std::stop_token worker_stop)
{
	std::stop_source fill;
	std::stop_callback on_shutdown(worker_stop, [&fill] { fill.request_stop(); });
	std::stop_callback on_abandon(core->abandoned.get_token(),
				      [&fill] { fill.request_stop(); });
	fills_begun++;
	fill_store_entry(core, fill.get_token());
}

void run_worker(std::stop_token stop)
{
	store_registry &reg = registry();
	for (;;) {
		std::shared_ptr<clip_store_entry> core;
		{
			std::unique_lock lock(reg.mutex);
			if (!reg.wake.wait(lock, stop, [&reg] { return !reg.jobs.empty(); }))
				return;
			core = reg.jobs.front().lock();
			reg.jobs.pop_front();
		}
		if (core && !core->abandoned.stop_requested())
			fill_core(core.get(), stop);
	}
}

// With the registry's mutex.
bool start_worker(store_registry &reg)
{
	if (reg.running)
		return true;
	reg.worker_stop = std::stop_source();
	std::stop_token stop = reg.worker_stop.get_token();
	if (!ff_thread_start(reg.worker, "quorvel store", [stop] { run_worker(stop); }))
		return false;
	reg.running = true;
	return true;
}

// An entry no fill will come to: a worker that cannot start, or shutdown.
void fail_unfilled(clip_store_entry *core)
{
	{
		std::lock_guard lock(core->mutex);
		core->status.store(store_status::failed, std::memory_order_release);
	}
	core->changed.notify_all();
}

// With the registry's mutex: the entry of the key that still has users.
store_ref find_entry(store_registry &reg, const store_key &key)
{
	std::erase_if(reg.entries, [](const registry_slot &slot) { return slot.users.expired(); });
	for (const registry_slot &slot : reg.entries) {
		if (slot.key == key) {
			if (store_ref entry = slot.users.lock())
				return entry;
		}
	}
	return nullptr;
}

// With the registry's mutex: a new entry, its fill queued.
store_ref add_entry(store_registry &reg, const store_key &key, const store_fill_hints &hints)
{
	std::shared_ptr<clip_store_entry> core(new (std::nothrow) clip_store_entry{});
	if (!core)
		return nullptr;
	core->key = key;
	core->hints = hints;
	clip_store_entry *raw = core.get();
	store_ref users(raw, last_user_gone{core});
	reg.entries.push_back({key, users});
	if (start_worker(reg)) {
		reg.jobs.push_back(core);
		reg.wake.notify_one();
	} else {
		quorvel_log(
		    LOG_WARNING,
		    "Clip store: %s cannot be filled (no worker thread); it plays from the file",
		    key.path.c_str());
		fail_unfilled(raw);
	}
	return users;
}

std::filesystem::path utf8_path(const std::string &path)
{
	return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

} // namespace

clip_store_entry::~clip_store_entry()
{
	store_budget_give(compact.load());
}

bool store_budget_take(uint64_t bytes)
{
	uint64_t limit = clip_store_limit();
	uint64_t held = store_total.load();
	do {
		if (held + bytes > limit || held + bytes < held)
			return false;
	} while (!store_total.compare_exchange_weak(held, held + bytes));
	return true;
}

void store_budget_give(uint64_t bytes)
{
	store_total -= bytes;
}

bool store_key_of(const std::string &path, store_key *key)
{
	std::error_code error;
	std::filesystem::path file = utf8_path(path);
	if (!std::filesystem::is_regular_file(file, error))
		return false;
	uintmax_t size = std::filesystem::file_size(file, error);
	if (error)
		return false;
	auto mtime = std::filesystem::last_write_time(file, error);
	if (error)
		return false;
	key->path = path;
	key->size = uint64_t(size);
	key->mtime_ns =
	    std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
	return true;
}

store_ref clip_store_acquire(const store_key &key, const store_fill_hints &hints)
{
	store_registry &reg = registry();
	try {
		std::lock_guard lock(reg.mutex);
		if (store_ref entry = find_entry(reg, key))
			return entry;
		return add_entry(reg, key, hints);
	} catch (const std::bad_alloc &) {
		return nullptr;
	}
}

store_status clip_store_status(const clip_store_entry &entry)
{
	return entry.status.load(std::memory_order_acquire);
}

store_status clip_store_wait(const clip_store_entry &entry, std::stop_token stop)
{
	std::unique_lock lock(entry.mutex);
	entry.changed.wait(lock, stop, [&entry] {
		return entry.status.load(std::memory_order_relaxed) != store_status::filling;
	});
	return entry.status.load(std::memory_order_acquire);
}

size_t clip_store_picture_count(const clip_store_entry &entry)
{
	if (clip_store_status(entry) != store_status::filled)
		return 0;
	return entry.pictures.size();
}

bool clip_store_read_picture(const clip_store_entry &entry, size_t index, AVFrame *frame)
{
	if (clip_store_status(entry) != store_status::filled || index >= entry.pictures.size()) {
		quorvel_log(LOG_ERROR, "Clip store: %s holds no picture %llu",
			    entry.key.path.c_str(), (unsigned long long)index);
		return false;
	}
	return unpack_store_picture(entry.pictures[index], frame);
}

// With the entry's shared mutex: the kept picture index, decompressed now
// if it was not yet; none when it cannot be.
static const AVFrame *shared_picture(const clip_store_entry &entry, size_t index)
{
	if (entry.shared.size() <= index)
		entry.shared.resize(std::min(clip_store_shared_most, entry.pictures.size()));
	ff_frame_ptr &kept = entry.shared[index];
	if (!kept) {
		ff_frame_ptr made(av_frame_alloc());
		if (!made || !unpack_store_picture(entry.pictures[index], made.get()))
			return nullptr;
		kept = std::move(made);
	}
	return kept.get();
}

bool clip_store_share_picture(const clip_store_entry &entry, size_t index, AVFrame *frame)
{
	if (index >= clip_store_shared_most || clip_store_status(entry) != store_status::filled ||
	    index >= entry.pictures.size())
		return clip_store_read_picture(entry, index, frame);
	try {
		std::lock_guard lock(entry.shared_mutex);
		const AVFrame *kept = shared_picture(entry, index);
		if (!kept)
			return false;
		av_frame_unref(frame);
		return av_frame_ref(frame, kept) >= 0;
	} catch (const std::bad_alloc &) {
		return false;
	}
}

const std::vector<ff_frame_ptr> &clip_store_sound(const clip_store_entry &entry)
{
	static const std::vector<ff_frame_ptr> none;
	if (clip_store_status(entry) != store_status::filled)
		return none;
	return entry.sound;
}

store_size clip_store_size(const clip_store_entry &entry)
{
	return {entry.compact.load(), entry.raw.load()};
}

uint64_t clip_store_limit(void)
{
	if (const char *mb = std::getenv("QUORVEL_STORE_LIMIT_MB")) {
		char *end = nullptr;
		unsigned long long value = std::strtoull(mb, &end, 10);
		if (end != mb && *end == '\0')
			return uint64_t(value) * 1024 * 1024;
	}
	uint64_t memory = os_get_sys_total_size();
	// A system that does not say: assume a small machine of 4 GiB.
	return (memory ? memory : uint64_t(4) << 30) / 4;
}

uint64_t clip_store_held(void)
{
	return store_total.load();
}

uint64_t clip_store_fills(void)
{
	return fills_begun.load();
}

void clip_store_shutdown(void)
{
	store_registry &reg = registry();
	std::thread worker;
	std::deque<std::weak_ptr<clip_store_entry>> unfilled;
	{
		std::lock_guard lock(reg.mutex);
		if (!reg.running)
			return;
		reg.worker_stop.request_stop();
		worker = std::move(reg.worker);
		unfilled.swap(reg.jobs);
		reg.running = false;
	}
	ff_thread_join(worker);
	for (const auto &job : unfilled) {
		if (auto core = job.lock())
			fail_unfilled(core.get());
	}
}
