// Thread names on Windows (see ff-thread-name.h).

#include "ff-thread-name.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// SetThreadDescription came with Windows 10 1607 and is missing from some
// SDKs' headers: it is looked up at run time, and a system without it
// names nothing.
void ff_name_thread(const char *name)
{
	using describe_fn = HRESULT(WINAPI *)(HANDLE, PCWSTR);
	HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
	FARPROC found = kernel ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
	wchar_t wide[64];
	if (!found || !MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, 64))
		return;
	auto describe = reinterpret_cast<describe_fn>(reinterpret_cast<void (*)()>(found));
	describe(GetCurrentThread(), wide);
}
