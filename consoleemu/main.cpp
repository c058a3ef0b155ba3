// pelmora-console-emulator: plays a weather console on a pseudo-terminal or a loopback TCP
// port until interrupted, so that Pelmora's serial mode can be tried without a console.
#include "consoleemu/ConsoleEmulator.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>

using emulator::CConsoleEmulator;
using emulator::ConsoleState;
using emulator::Fault;

namespace {

// Reads the options into a ConsoleState, starts the emulator and waits for SIGINT or SIGTERM. It
// returns 2 when neither --pty nor --tcp is given, 1 when the link is refused, and 0 after a
// signal; CLI11_PARSE returns from Run itself on a parse error or on --help.
int Run(int argc, char **argv)
{
    CLI::App app{"Plays a weather console for Pelmora's serial mode (Mode=serial)."};
    std::string link;
    uint16_t nPort = 0;
    bool bTcp = false;
    ConsoleState state;
    double dTemp = 72.5;
    double dBarometer = 29.921;
    unsigned nCollector = 0;
    Fault fault = Fault::None;
    // CheckedTransformer turns these words into the Fault that --fault stores, and any other word
    // fails the parse.
    const std::map<std::string, Fault> kFaults = {{"none", Fault::None},
                                                  {"silent", Fault::Silent},
                                                  {"bad-crc-once", Fault::BadCrcOnce},
                                                  {"bad-crc", Fault::BadCrcAlways},
                                                  {"cut", Fault::CutPacket},
                                                  {"junk", Fault::JunkBeforeAck},
                                                  {"slow", Fault::Slow},
                                                  {"bad-page-once", Fault::BadPageOnce},
                                                  {"bad-page", Fault::BadPageAlways},
                                                  {"damaged-record", Fault::DamagedRecord},
                                                  {"cut-page", Fault::CutPage}};
    unsigned nInterval = 5;
    int nClockOffset = 0;
    auto *pty = app.add_option("--pty", link,
                               "a pseudo-terminal, reached through this link name (a link to a "
                               "pseudo-terminal left by an earlier run is replaced, anything "
                               "else there is refused)");
    auto *tcp = app.add_option("--tcp", nPort, "a TCP port on 127.0.0.1 (0: any free one)");
    // Giving both --pty and --tcp fails the parse.
    pty->excludes(tcp);
    app.add_option("--temp", dTemp, "outside temperature, deg F")->check(CLI::Range(-100.0, 200.0));
    app.add_option("--barometer", dBarometer, "barometer, inHg")->check(CLI::Range(0.0, 40.0));
    app.add_option("--wind", state.nWindSpeed, "wind speed, mph");
    app.add_option("--dir", state.nWindDir, "wind direction, degrees (0: none)")
        ->check(CLI::Range(0, 360));
    app.add_option("--humidity", state.nHumidity, "outside humidity, %")->check(CLI::Range(0, 100));
    app.add_option("--solar", state.nSolar, "solar radiation, W/m2")->check(CLI::Range(0, 1800));
    app.add_option("--rain", state.nStormRain, "storm rain, collector clicks");
    app.add_option("--collector", nCollector, "rain collector: 0 = 0.01 in, 1 = 0.2 mm, 2 = 0.1 mm")
        ->check(CLI::Range(0, 2));
    app.add_option("--archive-interval", nInterval, "minutes between archive records")
        ->check(CLI::Range(1, 120));
    app.add_option("--clock-offset", nClockOffset,
                   "seconds the console's clock starts ahead of UTC");
    app.add_option("--fault", fault,
                   "none, silent, bad-crc-once, bad-crc, cut, junk, slow, bad-page-once, "
                   "bad-page, damaged-record or cut-page")
        ->transform(CLI::CheckedTransformer(kFaults));
    CLI11_PARSE(app, argc, argv);
    // The port value alone cannot tell whether --tcp was given, since 0 is both the default and a
    // valid "any free port"; the count can, so "--tcp 0" still picks TCP.
    bTcp = tcp->count() > 0;
    if (link.empty() && !bTcp) {
        std::fprintf(stderr, "give --pty LINK or --tcp PORT\n");
        return 2;
    }
    // The emulator takes the console's units, tenths of a degree and thousandths of an inch. For
    // example, 72.5 becomes 725 and 29.921 becomes 29921. The range checks above keep these within
    // int16 and uint16: at most 2000 and 40000.
    state.nOutsideTemp = static_cast<int16_t>(std::lround(dTemp * 10.0));
    state.nBarometer = static_cast<uint16_t>(std::lround(dBarometer * 1000.0));
    // The collector code goes into bits 4 and 5 of the EEPROM byte, so 2 (0.1 mm) becomes 0x20.
    state.nCollector = static_cast<uint8_t>(nCollector << 4);

    // Blocked before the emulator's thread starts, so that only sigwait takes them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    // The link can only be placed after the emulator exists, because the terminal's path is known
    // only through Device().
    const std::unique_ptr<CConsoleEmulator> console =
        bTcp ? CConsoleEmulator::OnTcp(nPort) : CConsoleEmulator::OnPseudoTerminal();
    console->Set(state);
    console->SetFault(fault);
    console->SetClockOffset(nClockOffset);
    // The range check of 1 to 120 lets the interval fit in a byte. Archiving is always on here.
    console->SetArchiveInterval(static_cast<uint8_t>(nInterval), true);
    std::string error;
    // On refusal the unique_ptr still destroys the emulator as Run returns.
    if (!bTcp && !emulator::PlaceLink(link, console->Device(), error)) {
        std::fprintf(stderr, "pelmora-console-emulator: %s\n", error.c_str());
        return 1;
    }
    std::printf("console on %s%s%s\n", bTcp ? "" : link.c_str(), bTcp ? "" : " -> ",
                console->Device().c_str());
    std::fflush(stdout);
    int nSignal = 0;
    // The signals stay blocked in every thread, the emulator's included, so they end no thread and
    // only arrive here.
    sigwait(&stop, &nSignal);
    // RemoveLink leaves the name alone unless it still points to this terminal.
    if (!bTcp)
        emulator::RemoveLink(link, console->Device());
    std::printf("%d LOOP packets sent\n", console->PacketsSent());
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // Any std::exception leaving Run is reported on stderr and gives exit status 1.
    try {
        return Run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "pelmora-console-emulator: %s\n", e.what());
        return 1;
    }
}
