#pragma once
// The feature-selection window of the training road: which epoch-vector columns the new
// model uses (frequency bins and band features of chosen derived EEG channels, and the
// blink feature). It writes the model's two feature list files, with copies for k-fold
// validation, through the models library's writer and hands control back with endFL.
//
// Three ways, by the dictionary: `useLastFL` set, no window and nothing written (endFL
// at once); `showFeatureListPage` 0, the window is built hidden and the default selection
// is written 30 ms after drawing; otherwise the window is shown and "OK" writes.
// Everything runs on the event-loop thread.
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/paramDict.h"
#include "gui/crashGuard.h"
#include "models/featureListFile.h"

class QCheckBox;
class QLineEdit;
class QWidget;

namespace nimbrel {

// The window's owner: it goes on when the files are written, and ends its road when
// the window is closed without them.
class FeatureListOwner : public CrashReporter {
 public:
  virtual void endFL() = 0;
  virtual void featureListClosed() {}
  // The files could not be written (their folder refused, a full device): the road ends
  // with the reason. Without an owner's own answer it is an unexpected failure.
  virtual void featureListsNotWritten(const std::string& reason) { crashed("writeFeatureListFiles", reason); }

 protected:
  ~FeatureListOwner() = default;
};

class FeatureListGUI : public QObject {
 public:
  using Warning = std::function<void(QWidget* over, const std::string& title, const std::string& text)>;

  // `warning` shows the "Error" box for unusable frequency entries (a modal box when empty).
  FeatureListGUI(QWidget* root, FeatureListOwner& parent, std::shared_ptr<ParamDict> dct, Warning warning = {});
  ~FeatureListGUI() override;
  FeatureListGUI(const FeatureListGUI&) = delete;
  FeatureListGUI& operator=(const FeatureListGUI&) = delete;

  void drawFeatureWindow();
  void writeFeatureListFiles();
  void selectAllFeatures();
  void deselectAllFeatures();
  // "alpha", "beta", "theta" in that order as Greek letters.
  static std::string greek(const std::string& text);
  void crashed(const std::string& label);

  // The boxes and entries as they stand.
  FeatureSelection selection() const;
  QWidget* window() const { return window_; }
  bool written() const { return written_; }
  const std::vector<std::string>& specialFeature() const;
  const std::vector<std::string>& derivedChannels() const { return derived_; }
  QCheckBox* channelBox(size_t i) const { return channelBoxes_.at(i); }
  QCheckBox* bandBox(size_t k) const { return bandBoxes_.at(k); }
  QCheckBox* blinkBox() const { return blinkBox_; }
  QLineEdit* minFreqEntry() const { return minFreq_; }
  QLineEdit* maxFreqEntry() const { return maxFreq_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  template <class F>
  void guardedStep(const char* label, F&& fn);

  FeatureListOwner& parent_;
  std::shared_ptr<ParamDict> dct_;
  Warning warning_;
  QPointer<QWidget> root_;
  QPointer<QWidget> window_;
  std::vector<std::string> montage_, modalities_, eegNames_, derived_;
  std::string modelDir_;
  bool show_ = true;
  bool written_ = false;
  std::vector<QCheckBox*> channelBoxes_, bandBoxes_;
  QCheckBox* blinkBox_ = nullptr;
  QLineEdit* minFreq_ = nullptr;
  QLineEdit* maxFreq_ = nullptr;
};

}  // namespace nimbrel
