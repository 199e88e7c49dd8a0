// zelk-make-demo: writes the demo that scripts/run.sh renders.
//
//     zelk-make-demo OUTDIR
//
// OUTDIR/demo-cabinet.nam  a "Linear" model: a 1024-tap cabinet-like impulse
//                          response at 48 kHz (long enough for the FFT path)
// OUTDIR/demo-di.wav       a plucked-string DI signal, 48 kHz, 24-bit mono
//
// Both are made from fixed numbers and a fixed-seed generator, so every run
// writes the same files.

#include "tools/ToolUsage.h"

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

namespace
{

constexpr double sample_rate = 48000.0;
constexpr double pi = 3.14159265358979323846;

// A small generator with the same sequence on every platform.
class Noise
{
public:
    explicit Noise (uint32_t seed) : state (seed) {}
    double next()  // -1 to 1
    {
        state = state * 1664525u + 1013904223u;
        return static_cast<double> (state >> 8) / static_cast<double> (1u << 23) - 1.0;
    }

private:
    uint32_t state;
};

// A speaker cabinet as a few damped resonances (a low thump, the cone's body
// and two presence peaks) over a short broadband onset, gently low-passed.
std::vector<float> cabinet_impulse_response (int taps)
{
    struct Resonance
    {
        double frequency, decay_ms, amplitude;
    };
    const Resonance resonances[] = {
        { 110.0, 9.0, 0.35 }, { 420.0, 4.0, 0.5 }, { 1600.0, 2.0, 0.4 }, { 3100.0, 1.2, 0.3 }, { 5200.0, 0.6, 0.12 },
    };
    Noise noise (0x5eed);
    std::vector<double> h (static_cast<size_t> (taps), 0.0);
    for (int n = 0; n < taps; ++n)
    {
        const double t = n / sample_rate;
        double v = 0.0;
        for (const auto& r : resonances)
            v += r.amplitude * std::exp (-t * 1000.0 / r.decay_ms) * std::sin (2.0 * pi * r.frequency * t);
        v += 0.15 * std::exp (-t * 1000.0 / 0.3) * noise.next();
        h[static_cast<size_t> (n)] = v;
    }
    // One-pole low-pass (about 5 kHz) for the speaker's top end.
    const double a = std::exp (-2.0 * pi * 5000.0 / sample_rate);
    double state = 0.0;
    for (auto& v : h)
        v = state = (1.0 - a) * v + a * state;

    // Unity gain at 1 kHz keeps a DI signal's level.
    double re = 0.0, im = 0.0;
    for (int n = 0; n < taps; ++n)
    {
        re += h[static_cast<size_t> (n)] * std::cos (2.0 * pi * 1000.0 * n / sample_rate);
        im -= h[static_cast<size_t> (n)] * std::sin (2.0 * pi * 1000.0 * n / sample_rate);
    }
    const double gain = 1.0 / std::hypot (re, im);
    std::vector<float> result (h.size());
    for (size_t n = 0; n < h.size(); ++n)
        result[n] = static_cast<float> (h[n] * gain);
    return result;
}

// Karplus-Strong plucks: a noise burst circulating in a delay line of one
// period through a two-point average that slowly damps the string.
std::vector<float> plucked_di (double seconds)
{
    const double notes[] = { 82.41, 110.0, 146.83, 196.0, 246.94, 329.63, 246.94, 196.0 };  // E2 A2 D3 G3 B3 E4 B3 G3
    const double note_length = 0.45;
    std::vector<double> signal (static_cast<size_t> (seconds * sample_rate), 0.0);
    Noise noise (0xd1);
    for (size_t i = 0; i < std::size (notes); ++i)
    {
        const auto start = static_cast<size_t> (i * note_length * sample_rate);
        if (start >= signal.size())
            break;
        const auto period = static_cast<size_t> (std::lround (sample_rate / notes[i]));
        std::vector<double> line (period);
        for (auto& v : line)
            v = noise.next();
        // A pick near the bridge: take the edge off the burst.
        for (size_t k = line.size() - 1; k > 0; --k)
            line[k] = 0.5 * (line[k] + line[k - 1]);
        size_t pos = 0;
        for (size_t n = start; n < signal.size(); ++n)
        {
            const double current = line[pos];
            const double next = line[(pos + 1) % period];
            signal[n] += current;
            line[pos] = 0.4985 * (current + next);
            pos = (pos + 1) % period;
        }
    }
    double peak = 0.0;
    for (double v : signal)
        peak = std::max (peak, std::abs (v));
    std::vector<float> result (signal.size());
    for (size_t n = 0; n < signal.size(); ++n)
        result[n] = static_cast<float> (0.5 * signal[n] / peak);  // -6 dBFS peak, like a hot DI
    return result;
}

} // namespace

int main (int argc, char** argv)
{
    const zelk::tools::ToolUsage usage ("zelk-make-demo",
                                        "usage: zelk-make-demo OUTDIR\n"
                                        "  writes demo-cabinet.nam and demo-di.wav into OUTDIR (made if missing)\n");
    if (const auto status = usage.answerCommandLine (argc, argv, 1))
        return *status;
    const std::filesystem::path dir = argv[1];
    std::error_code error;
    std::filesystem::create_directories (dir, error);
    if (error)
    {
        std::cerr << "zelk-make-demo: cannot create " << dir.string() << ": " << error.message() << "\n";
        return 1;
    }

    const int taps = 1024;
    nlohmann::json model = {
        { "version", "0.7.0" },
        { "architecture", "Linear" },
        { "config", { { "receptive_field", taps }, { "bias", false } } },
        { "weights", cabinet_impulse_response (taps) },
        { "sample_rate", 48000 },
        { "metadata", { { "name", "ZELK demo cabinet" } } },
    };
    const auto model_path = dir / "demo-cabinet.nam";
    {
        std::ofstream file (model_path);
        file << model.dump() << "\n";
        if (! file)
        {
            std::cerr << "zelk-make-demo: cannot write " << model_path.string() << "\n";
            return 1;
        }
    }

    const auto di = plucked_di (4.0);
    const auto wav_path = dir / "demo-di.wav";
    SF_INFO info {};
    info.samplerate = static_cast<int> (sample_rate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* wav = sf_open (wav_path.string().c_str(), SFM_WRITE, &info);
    if (wav == nullptr)
    {
        std::cerr << "zelk-make-demo: cannot write " << wav_path.string() << ": " << sf_strerror (nullptr) << "\n";
        return 1;
    }
    const auto written = sf_writef_float (wav, di.data(), static_cast<sf_count_t> (di.size()));
    sf_close (wav);
    if (written != static_cast<sf_count_t> (di.size()))
    {
        std::cerr << "zelk-make-demo: cannot write " << wav_path.string() << "\n";
        return 1;
    }

    std::cout << model_path.string() << "\n" << wav_path.string() << "\n";
    return 0;
}
