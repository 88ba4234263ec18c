// quenmark.exe: the launcher's window. It makes one top-level window, puts the engine's view in
// it, registers the plug-ins the logic calls and runs the message loop until the window is
// destroyed.
#include <windows.h>
// After windows.h, which they build on.
#include <io.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "engine/host.h"
#include "host/common/entry.h"
#include "host/windows/view_host_window.h"

namespace {

// Started under a debugger without a console to attach to: a console of its own, with the C
// and C++ streams and the engine's writing to it.
void openConsole() {
  if (AllocConsole() == 0) return;
  FILE* reopened = nullptr;
  if (freopen_s(&reopened, "CONOUT$", "w", stdout) != 0) _dup2(_fileno(stdout), 1);
  if (freopen_s(&reopened, "CONOUT$", "w", stderr) != 0) _dup2(_fileno(stdout), 2);
  std::ios::sync_with_stdio();
  EngineResyncOutputStreams();
}

// The command line as Windows splits it (wchar_t holds UTF-16 units there).
std::vector<std::u16string> commandLine() {
  std::vector<std::u16string> out;
  int count = 0;
  wchar_t** split = CommandLineToArgvW(GetCommandLineW(), &count);
  if (split == nullptr) return out;
  for (int i = 0; i < count; ++i) out.emplace_back(reinterpret_cast<const char16_t*>(split[i]));
  LocalFree(split);
  return out;
}

int run() {
  EngineProject* project = EngineProjectCreate("data");
  if (project == nullptr) return 1;
  const std::vector<std::string> arguments = host::entryArguments(commandLine());
  std::vector<const char*> pointers;
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
  EngineProjectSetArguments(project, int(pointers.size()), pointers.data());

  ViewHostWindow window(project);
  if (!window.create(L"quenmark", {10, 10}, {1280, 720})) return 1;
  window.setQuitOnClose(true);

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}

}  // namespace

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
  // Started from a console, output goes there; under a debugger, to a console of its own;
  // otherwise nowhere.
  if (AttachConsole(ATTACH_PARENT_PROCESS) == 0 && IsDebuggerPresent() != 0) openConsole();
  // Shell calls made on this thread (opening URLs) want a single-threaded apartment.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const int code = run();
  if (SUCCEEDED(com)) CoUninitialize();
  return code;
}
