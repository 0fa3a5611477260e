/*
 * Reads the operator's answers for the CLI dialogues, switching terminal echo off for secrets.
 */
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <istream>
#include <ostream>

#include "cli/cli.h"

namespace oska::cli {

LineIO& LineIO::Standard() {
  static LineIO io(std::cin, std::cout, STDIN_FILENO);
  return io;
}

base::Result<std::string> LineIO::ReadLine() {
  // A prompt written without a line break must reach the screen before the read blocks.
  out_.flush();
  std::string line;
  if (!std::getline(in_, line)) {
    return base::Error(in_.eof() ? "standard input ended" : "cannot read standard input");
  }
  return line;
}

base::Result<std::string> LineIO::ReadSecret() {
  struct termios saved {};
  // If any of these checks fails there is no terminal to quiet, and the secret is read as a plain
  // line.
  if (secret_fd_ < 0 || !::isatty(secret_fd_) || ::tcgetattr(secret_fd_, &saved) != 0) {
    return ReadLine();
  }
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;  // the line break still shows, so the dialogue goes on below
  if (::tcsetattr(secret_fd_, TCSAFLUSH, &quiet) != 0) {
    return base::Error("cannot switch off the terminal's echo; the password is not read");
  }
  auto line = ReadLine();
  ::tcsetattr(secret_fd_, TCSAFLUSH, &saved);
  return line;
}

}  // namespace oska::cli
