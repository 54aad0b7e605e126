// A pipe that stands in for the keyboard: writing a byte is a key press that stays pressed.
#pragma once

class KeyPipe {
 public:
  KeyPipe();   // installs itself as the console's key source
  ~KeyPipe();  // restores stdin as the key source
  void press();

 private:
  int fds_[2];
};
