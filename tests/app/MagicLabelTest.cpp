/*
 * Checks a text label whose `ltext` property can be driven by a signal, a slot or a wizard field.
 * The tests cover direct calls, then the order of the meta-object's entries, then a write by field
 * name that must reach the displayed text.
 */
#include <QSignalSpy>
#include <QWizard>

#include <gtest/gtest.h>

#include "QtPrinters.h"

#include "MagicLabel.h"
#include "QsPage.h"

TEST(MagicLabel, SetLtextEmitsEvenWhenUnchanged)
{
    MagicLabel label("same");
    // The spy attaches after construction, so its count of 2 comes from the two setter calls
    // alone.
    QSignalSpy spy(&label, &MagicLabel::ltextChanged);
    label.setLtext("same");
    label.setLtext("other");
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(0).at(0).toString(), QString("same"));
    EXPECT_EQ(label.ltext(), QString("other"));
    EXPECT_EQ(label.text(), QString("other"));
}

TEST(MagicLabel, MetaDataOrder)
{
    const QMetaObject *mo = &MagicLabel::staticMetaObject;
    // methodCount() includes inherited methods; subtracting methodOffset() leaves the class's own.
    // moc lists signals before slots, hence the signal at offset + 0.
    ASSERT_EQ(mo->methodCount() - mo->methodOffset(), 2);
    EXPECT_EQ(mo->method(mo->methodOffset()).methodSignature(), QByteArray("ltextChanged(QString)"));
    EXPECT_EQ(mo->method(mo->methodOffset()).methodType(), QMetaMethod::Signal);
    EXPECT_EQ(mo->method(mo->methodOffset() + 1).methodSignature(), QByteArray("setLtext(QString)"));
    EXPECT_EQ(mo->method(mo->methodOffset() + 1).methodType(), QMetaMethod::Slot);
    int index = mo->indexOfProperty("ltext");
    ASSERT_GE(index, 0);
    EXPECT_TRUE(mo->property(index).isWritable());
    EXPECT_FALSE(mo->property(index).hasNotifySignal());
}

TEST(MagicLabel, WrittenAsAWizardField)
{
    QWizard wizard;
    auto *page = new QsPage("Page");
    auto *label = new MagicLabel;
    label->setParent(page);
    label->registerAsField("verifySerial", page);
    // The wizard takes ownership of the page, and with it the label, its child.
    wizard.setPage(0, page);

    wizard.setField("verifySerial", QString("Serial connection to KORVO Ok, click Next to continue."));
    EXPECT_EQ(label->text(), QString("Serial connection to KORVO Ok, click Next to continue."));
}
