#pragma once

// The common main of the benchmark programs: the program's code logs through wxWidgets and
// reads its strings with it, so the library is set up (logging off) around the runs.

#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

// run runs the benchmarks (benchmark::RunSpecifiedBenchmarks with the program's reporter).
template <class Run>
int benchmarkMain(int argc, char** argv, Run run)
{
    wxApp::SetInstance(new wxAppConsole());
    wxInitializer initializer(argc, argv);
    if (!initializer.IsOk())
        return 2;
    wxLog::EnableLogging(false);
    benchmark::Initialize(&argc, argv);
    run();
    benchmark::Shutdown();
    return 0;
}
