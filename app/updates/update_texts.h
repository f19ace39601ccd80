#pragma once
// The channel-dependent texts that the prompt, the banner and the controls share.

#include <QString>

namespace quillon {

struct UpdateChannelTexts {
  QString prompt;  // the dialog's explanation
  QString banner;  // the banner's explanation
  QString button;  // the button that opens the offer
};

UpdateChannelTexts updateChannelTexts(const QString& channel);

inline constexpr char kUpdateTitle[] = "Доступно обновление Quillon";

}  // namespace quillon
