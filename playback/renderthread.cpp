/*
 * Each thread keeps its own lasting mark and count of open Scopes; either makes it rendering.
 */
#include "renderthread.h"

namespace {

thread_local bool audioThread = false;
// A count, not a flag: a nested Scope's end leaves the outer one in force.
thread_local int renderDepth = 0;

} // namespace

void RenderThread::mark()
{
    audioThread = true;
}

bool RenderThread::marked()
{
    return audioThread;
}

bool RenderThread::rendering()
{
    return audioThread || renderDepth > 0;
}

RenderThread::Scope::Scope()
{
    ++renderDepth;
}

RenderThread::Scope::~Scope()
{
    --renderDepth;
}
