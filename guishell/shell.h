// shell.h - the window build t52_serv: the program entry, the start window
// with its worker thread, the exit confirmation and the start-up error box.
// Owns: the main window, its logo, the worker thread, the end of the
// process on a normal end.
// Not here: the server's start, run loop and stop (server/service.h), the
// window calls themselves (platform/window/pf_window.h).
//
// Threads: the window thread (the program's main thread) creates the
// window before any server thread starts, runs SrvStart and the message
// loop; the worker runs the wait loop with its AutoDiag ticks. The end,
// on a confirmed close or the end of the session: the stop event is set,
// the window goes, the worker is waited for, then SrvStop runs once and the
// process exits 0.
#pragma once

#include <cstdint>

#include "platform/window/pf_window.h"
#include "srvcore/errcode.h"

inline constexpr const char* kSrvWinClass = "T52 Server";
inline constexpr const char* kSrvWinTitle = "TALVERO 52 Server";
inline constexpr int32_t kSrvLogoSize = 80;
inline constexpr uint32_t kSrvWorkerStack = 16u * 1024u;
inline constexpr SrvErrCode kSrvMsgWindowInit = 0x21011B;     // "Window initialization failed"
inline constexpr SrvErrCode kSrvMsgWindowThread = 0x21011C;   // "Start of Window thread failed"
inline constexpr uint32_t kSrvBeepHz = 800, kSrvBeepMs = 400;

// The program entry: start-up initialisation (the named objects the
// owner's alone), the option MIN ('/' or '-', any case), SrvWindowMain. It
// returns only when the start failed: the code is logged in the server log
// (the start-up error box shows first for INIT codes), the start-up clean-up
// runs, and the result is the exit status: the code's low byte (0x210113
// gives 19), or 1 when the start-up initialisation failed.
int SrvWinMain(void* instance, void* prevInstance, const char* cmdLine, int showMode);

// Window, SrvStart, worker, layout, show (unless minimised), message loop;
// on a normal end the process exits 0 inside it. Otherwise the code of the
// failure: 0x21011B (class or window), SrvStart's code, 0x21011C (worker).
SrvErrCode SrvWindowMain(bool minimised, void* instance, int showMode);

tPfLresult SrvWindowProc(tPfHwnd wnd, uint32_t msg, tPfWparam w, tPfLparam l);

// 1 end, 2 stay: 1 at once when no area thread runs; otherwise the bell
// (800 Hz, 400 ms) and an OK/Cancel box with string 111, Cancel the default.
int SrvConfirmExit();

// The start-up error box (the error log's hook for class S INIT codes): the
// area's name and a line break when area is given, string 256, the string
// of (code & 0x7FFF) when there is one; the bell, then a modal error box.
void SrvInitErrorBox(struct SrvInstance* area, SrvErrCode code);

// The worker thread: the wait loop until the stop event is set.
uint32_t SrvWindowWorker(void* arg);

// The string resource id (CP1252), or null when there is none.
const char* SrvWinString(uint32_t id);

// The start window's layout from the text height h and the width of the
// version line: 2h margin, the logo, 2h gap, the line, 3h below it; the
// width one and a half times the widest of logo and line. Client pixels.
struct SrvWinLayout {
  int32_t width, height;
  int32_t logoX, logoY;
  int32_t textX, textY;
};
SrvWinLayout SrvWinLayoutFor(int32_t h, int32_t textWidth);

// The version line: string 10 followed by the version.
const char* SrvWinVersionLine();

// The logo (kSrvLogoSize square, 0x00RRGGBB) and the icon (size square,
// 0xAARRGGBB) of the program.
void SrvWinLogoPixels(uint32_t* out);
void SrvWinIconPixels(int32_t size, uint32_t* out);
