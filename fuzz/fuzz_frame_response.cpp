// Serves arbitrary bytes as the generator's answers to the protocol object
// (BrisaIo, KorvoIo): the frame responses of the register commands and block
// writes, and the console text of the erase and the bootloader switch. The
// input names the operations to run (FuzzInput.h) and holds the answers
// (AnswerTransport.h).
#include <cstdio>
#include <cstdlib>

#include "AnswerTransport.h"
#include "FakeClock.h"
#include "FrameOperations.h"
#include "FuzzInput.h"
#include "KorvoIo.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The protocol's diagnostic lines on every run would drown the fuzzer's output.
    // KORVO_FUZZ_SHOW_OUTPUT keeps them, for reading how an input was taken.
    if (!std::getenv("KORVO_FUZZ_SHOW_OUTPUT") && !std::freopen("/dev/null", "w", stdout))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const FuzzInput in = splitFuzzInput(data, size);
    if (in.operations.empty())
        return 0;
    FakeClock::Scope paperTime;
    AnswerTransport line(in.answers, in.answerSize, in.hangUpAtEnd);
    KorvoIo korvo(&line);
    for (const FuzzOperation &op : in.operations)
        runFrameOperation(korvo, op);
    return 0;
}
