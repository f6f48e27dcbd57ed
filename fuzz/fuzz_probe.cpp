// Fuzzes the clip probe: the input bytes as a clip file, probed as applying
// the transition's settings does (count, then the duration from the probe).

#include "clip-probe.h"
#include "ff-stream-setup.h"
#include "fuzz-common.h"

#include <util/base.h>

#include <cstdarg>
#include <cstdio>

static void quiet_log(int level, const char *message, va_list args, void *)
{
	if (!fuzz_input::verbose())
		return;
	fprintf(stderr, "[%d] ", level);
	vfprintf(stderr, message, args);
	fputc('\n', stderr);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_input::init("fuzz_probe");
	base_set_log_handler(quiet_log, nullptr);
	// The probe decodes on as many threads as a playback would; a fuzzer
	// probing one small input after another only pays for starting them.
	ff_set_decoder_thread_cap(1);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const char *path = fuzz_input::write(data, size);

	// Same path every time: without this the cache (path, size, mtime)
	// could answer for an earlier input of the same size.
	clip_probe_cache_clear();
	int count = count_clip_frames(path);

	// A readable clip was remembered: this second look is a cache hit, and
	// must agree with the decode.
	clip_probe probe = probe_clip(path);
	if (probe.count != count) {
		fprintf(stderr, "probe cache returned %d pictures, the decode %d\n", probe.count,
			count);
		abort();
	}
	if (count < -1) {
		fprintf(stderr, "probe returned %d\n", count);
		abort();
	}
	if (count >= 2) {
		volatile int64_t duration = clip_duration_ms(uint64_t(count), probe);
		(void)duration;
	}
	return 0;
}
