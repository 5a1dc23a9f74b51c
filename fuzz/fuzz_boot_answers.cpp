// Serves arbitrary bytes as the STM32 system bootloader's answers to the
// bootloader client (Stm32Bootload): the synchronisation, GET, GET ID and the
// acknowledgements of write-unprotect, erase (as offered), extended erase,
// write, read, the read-back check and go. The input names the operations to
// run (FuzzInput.h) and holds the answers (AnswerTransport.h).
#include <cstdio>
#include <cstdlib>

#include "AnswerTransport.h"
#include "BootOperations.h"
#include "FakeClock.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The client's diagnostic lines on every run would drown the fuzzer's output.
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
    FuzzLoader boot;
    boot.io = new AnswerTransport(in.answers, in.answerSize, in.hangUpAtEnd); // deleted by boot
    for (const FuzzOperation &op : in.operations)
        runBootOperation(boot, op);
    return 0;
}
