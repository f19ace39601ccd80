#pragma once
// The user interface's end of a shell channel as the home controller uses it (MethodPort): a
// handler's failure goes back as the channel's error with the failure's code and text.

#include <memory>

#include "app/channel/method_channel.h"
#include "app/channel/method_port.h"

namespace quillon {

class ChannelPort : public MethodPort {
 public:
  ChannelPort(Messenger& messenger, QString name);

  async::Future<QVariant> invoke(QString method, QVariant argument) override;
  void setHandler(Handler handler) override;

 private:
  MethodChannel _channel;
};

}  // namespace quillon
