#pragma once
// Where the build put the programs and folders the tests use. The paths are compiled into
// test_paths.cpp alone, so that every other test unit is the same text in any checkout and
// the compiler cache serves it from a clone at another path too.

namespace quilnex::testing::paths {

const char* fixtures();          // tests/fixtures in the source tree
const char* artifacts();         // screenshots and logs of the desktop tests
const char* program();           // the quilnex executable
const char* probe_program();     // quilnex-probe
const char* text_app();          // the GTK editor that plays the user's application
const char* probe_app();         // the probe beside GTK's accessibility bridge
const char* hook_app();          // the keyboard hook as a program of its own
const char* capture_app();       // the capture as a program of its own
const char* heap_probe();        // the allocator counter the soak preloads
const char* scripted_probe();    // a probe process that misbehaves as told
const char* librivox();          // pocketsphinx-testdata's LibriVox clips and transcripts
const char* layering_check();    // the layering checker (tools/layering_check.cpp)
const char* layering_rows();     // the layering rows of src/, as the build wrote them

}  // namespace quilnex::testing::paths
