#pragma once

#include <cstdint>

// The plain entry into the tempo and key analysers. Nothing but numbers, strings and arrays cross it,
// so it stays callable from anywhere (and from C).

#ifdef __cplusplus
extern "C" {
#endif

// Returned by value; every field is 0 unless the analysis set it.
typedef struct EssentiaResult {
    int32_t ok;              // 1 when both analyses ran
    double bpm;              // tempo of the chosen beat sequence
    double rhythmConfidence; // mean agreement of the beat trackers, 0 to log2(40) bits
    double bpmStddev;        // population spread of the beat-to-beat tempi
    int32_t beatCount;       // beats found, whatever the caller's buffer holds
    double firstBeat;        // seconds; 0 without beats
    double keyStrength;      // correlation with the chosen key profile
    // 1 when the audio holds a steady beat; without one, bpm, the beats and their spread stay 0
    // (the tracker finds a sequence in anything, but only a steady beat gives it a tempo).
    int32_t steadyBeat;
    double beatSalience;    // onsets on the beats over the mean onset strength (see SteadyBeat.h)
    double beatPeriodicity; // onsets recurring one beat apart, correlation up to 1
} EssentiaResult;

// Any output pointer may be null; a size or capacity <= 0 disables that output.
// `beatsWritten` receives how many beat times went into `beats` (at most `beatsCapacity`).
EssentiaResult essentia_bridge_analyze(const float* samples, int32_t sampleCount, char* keyName,
                                       int32_t keyNameSize, char* scaleName, int32_t scaleNameSize,
                                       double* beats, int32_t beatsCapacity, double sampleRate,
                                       int32_t* beatsWritten);

#ifdef __cplusplus
}
#endif
