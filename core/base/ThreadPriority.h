// Lowering the scheduling priority of the calling thread, so that long work
// (a compression pass, grading) yields to what must keep time (playing).
#pragma once

// How far a pass's threads are lowered: nice 10 above the process's own.
inline constexpr int kLoweredNice = 10;

// Raises the calling thread's nice value by `steps` (Linux keeps it per
// thread; threads and processes it starts afterwards inherit it). It cannot
// be undone without privilege, so only threads that end with their work are
// lowered. Returns false when the system refuses.
bool LowerThreadPriority(int steps = kLoweredNice);
