// A stand-in for the builder par.exe, for trying parprep without the real one. It takes the
// same argument line (c -a "stream" NAME.pdb NAME sQST appl WORKFILE) and writes NAME.pdb as a
// short header followed by the work file's lines, each shown with its LF CR break as "\n\r".
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() != 9 || args[1] != "c" || args[2] != "-a" || args[6] != "sQST") {
    std::cerr << "par.exe (stand-in): usage: par.exe c -a stream NAME.pdb NAME sQST appl FILE\n";
    return 2;
  }
  const std::string& outputName = args[4];
  const std::string& title = args[5];
  std::ifstream work(args[8], std::ios::binary);
  if (!work) {
    std::cerr << "par.exe (stand-in): cannot read " << args[8] << "\n";
    return 1;
  }
  const std::string text{std::istreambuf_iterator<char>(work), std::istreambuf_iterator<char>()};
  std::ofstream output(outputName, std::ios::binary);
  output << "stand-in document \"" << title << "\" (" << args[3] << ", " << args[6] << "/"
         << args[7] << ")\n";
  std::size_t lines = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\n\r") == 0) {
      output << "\\n\\r\n";
      ++lines;
      ++i;
    } else {
      output << text[i];
    }
  }
  if (!output.flush()) {
    std::cerr << "par.exe (stand-in): cannot write " << outputName << "\n";
    return 1;
  }
  std::printf("par.exe (stand-in): wrote %s with %zu lines\n", outputName.c_str(), lines);
  return 0;
}
