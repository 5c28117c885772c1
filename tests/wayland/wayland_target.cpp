// A text field for the Wayland end-to-end test, running natively on Wayland: it writes its
// text to the file given as its argument whenever the text changes (and once, empty, when
// shown), so the test can read what was pasted from outside the process.

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

namespace {

void save(const QString& path, const QString& text) {
  QFile part(path + ".part");
  if (!part.open(QIODevice::WriteOnly)) return;
  part.write(text.toUtf8());
  part.close();
  QFile::remove(path);
  part.rename(path);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  if (argc < 2) return 2;
  const QString path = QString::fromLocal8Bit(argv[1]);
  QWidget window;
  window.setWindowTitle("Dictation target");
  auto* edit = new QLineEdit(&window);
  (new QVBoxLayout(&window))->addWidget(edit);
  window.resize(500, 80);
  QObject::connect(edit, &QLineEdit::textChanged, [&](const QString& text) { save(path, text); });
  window.show();
  edit->setFocus();
  QTimer::singleShot(300, [&] { save(path, edit->text()); });
  return QApplication::exec();
}
