// The technicians' guide (docs/user-guide.md) quotes every sentence a run
// can end with about where it left the generator, word for word: a sentence
// changed or added in the runs without the guide fails here.
#include <QFile>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include "RunResult.h"

namespace {

QString guideText()
{
    QFile file(QStringLiteral(KORVO_USER_GUIDE_SOURCE));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// Every sentence stateText() gives: each state, after a run that failed or
// that ended otherwise, with and without the read-back, the erase of a list
// of pages, of one sector and of the whole flash; a pattern position as the
// guide writes it, N.
QStringList stateSentences()
{
    QStringList sentences;
    for (int state = int(GeneratorState::Untouched); state <= int(GeneratorState::PatternInstalled); ++state) {
        for (const auto &combination : {std::pair<RunOutcome, bool>{RunOutcome::DeviceFailed, true},
                                        {RunOutcome::DeviceFailed, false}, {RunOutcome::Stopped, true},
                                        {RunOutcome::Stopped, false}}) {
            const bool readBack = combination.second;
            for (const auto &erased : {std::pair<const char *, unsigned>{"", 0}, {"pages 0-63", 64}, {"sector 5", 1}}) {
                RunResult result;
                result.outcome = combination.first;
                result.state = GeneratorState(state);
                result.readBack = readBack;
                result.erasedUnits = QString::fromLatin1(erased.first);
                result.erasedCount = erased.second;
                result.position = 7;
                QString sentence = result.stateText();
                sentence.replace(QStringLiteral("Pattern position 7"), QStringLiteral("Pattern position N"));
                if (!sentence.isEmpty() && !sentences.contains(sentence))
                    sentences << sentence;
            }
        }
    }
    return sentences;
}

} // namespace

TEST(UserGuide, QuotesEveryStateSentence)
{
    const QString guide = guideText();
    ASSERT_FALSE(guide.isEmpty()) << KORVO_USER_GUIDE_SOURCE;
    const QStringList sentences = stateSentences();
    // One for each state, two more each for the read-back and the erase,
    // two for a stop before the new firmware answered.
    EXPECT_GE(sentences.size(), int(GeneratorState::PatternInstalled) + 1 + 4 + 2);
    for (const QString &sentence : sentences)
        EXPECT_TRUE(guide.contains(sentence)) << "not in the guide: " << sentence.toStdString();
}
