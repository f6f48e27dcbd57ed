// Cost of the engine primitives on the per-packet and per-frame paths: a
// packet queue put followed by a get on one thread, and a clock reference
// taken and given up (once per decoded frame).

#include "ff-clock.h"
#include "ff-packet-queue.h"

#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
}

static void bm_packet_queue_put_get(benchmark::State &state)
{
	ff_packet_queue q{};
	ff_packet_queue_init(&q);

	ff_packet packet{};
	av_new_packet(&packet.base, (int)state.range(0));

	for (auto _ : state) {
		if (ff_packet_queue_put(&q, &packet) != 1 ||
		    ff_packet_queue_get(&q, &packet, false) != 1) {
			state.SkipWithError("queue refused a packet");
			break;
		}
		benchmark::DoNotOptimize(packet.base.data);
	}
	state.SetItemsProcessed(state.iterations());

	av_packet_unref(&packet.base);
	ff_packet_queue_free(&q);
}
BENCHMARK(bm_packet_queue_put_get)->Arg(4096);

// A queue kept a few packets deep, as between demuxer and decoder.
static void bm_packet_queue_put_get_depth(benchmark::State &state)
{
	ff_packet_queue q{};
	ff_packet_queue_init(&q);
	for (int i = 0; i < state.range(0); i++) {
		ff_packet queued{};
		av_new_packet(&queued.base, 4096);
		ff_packet_queue_put(&q, &queued);
	}

	ff_packet packet{};
	av_new_packet(&packet.base, 4096);
	for (auto _ : state) {
		ff_packet_queue_put(&q, &packet);
		ff_packet_queue_get(&q, &packet, false);
		benchmark::DoNotOptimize(packet.base.data);
	}
	state.SetItemsProcessed(state.iterations());

	av_packet_unref(&packet.base);
	ff_packet_queue_free(&q);
}
BENCHMARK(bm_packet_queue_put_get_depth)->Arg(64);

static void bm_clock_retain_release(benchmark::State &state)
{
	ff_clock *clock = ff_clock_retain(ff_clock_create());
	for (auto _ : state) {
		ff_clock *frame_ref = ff_clock_retain(clock);
		ff_clock_release(&frame_ref);
		benchmark::DoNotOptimize(frame_ref);
	}
	state.SetItemsProcessed(state.iterations());
	ff_clock_release(&clock);
}
BENCHMARK(bm_clock_retain_release);

// Several threads (decode and refresh threads) on one clock's count.
static ff_clock *shared_clock;

static void bm_clock_retain_release_shared(benchmark::State &state)
{
	if (state.thread_index() == 0)
		shared_clock = ff_clock_retain(ff_clock_create());
	for (auto _ : state) {
		ff_clock *frame_ref = ff_clock_retain(shared_clock);
		ff_clock_release(&frame_ref);
		benchmark::DoNotOptimize(frame_ref);
	}
	state.SetItemsProcessed(state.iterations());
	if (state.thread_index() == 0)
		ff_clock_release(&shared_clock);
}
BENCHMARK(bm_clock_retain_release_shared)->Threads(2)->Threads(4)->UseRealTime();

BENCHMARK_MAIN();
