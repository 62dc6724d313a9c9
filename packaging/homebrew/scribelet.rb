# Homebrew formula for scribelet. To use it, put it in a tap's Formula/
# folder and set url and sha256 to those of the release's source archive
# (the version in the url is the one in CMakeLists.txt's project(); the test
# below fails when they differ).
#
# libcurl: on macOS scribelet must be linked against the system's libcurl
# (/usr/lib/libcurl.4.dylib), which checks server certificates against the
# system keychain. Homebrew's curl, like nix's, trusts only its own CA file,
# so a company CA installed in the keychain would be refused and every request
# to a service behind it would fail with a certificate error. This formula
# therefore does not depend on Homebrew's curl: `uses_from_macos "curl"` means
# the system's libcurl on macOS (and Homebrew's on Linux, where the system CA
# store is a file), the build is pointed at the SDK's libcurl explicitly, and
# the test checks which libcurl the binary loads.
#
# The libcurl must be 7.85.0 or newer (the options that restrict requests
# and redirects to http and https came then; on an older one scribelet sends
# nothing and says which option was refused). The build checks the SDK's
# curl headers for it (find_package(CURL ...) in CMakeLists.txt): against
# an older one the build stops at configure time.
class Scribelet < Formula
  desc "Dictation sidecar between a desktop host and a remote dictation service"
  homepage "https://example.com/scribelet"
  url "https://example.com/scribelet/scribelet-0.1.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"
  license "MIT"

  depends_on "cmake" => :build
  depends_on "cpp-httplib" => :build # header-only; for scribelet-devservice
  depends_on "nlohmann-json" => :build
  depends_on "pkgconf" => :build
  depends_on "fmt"
  depends_on "utf8proc"

  uses_from_macos "curl"
  uses_from_macos "zlib"

  def install
    args = %w[-DSCRIBELET_TESTS=OFF]
    if OS.mac?
      # The SDK's libcurl, never a keg's: see the note at the top.
      args += %W[
        -DCURL_NO_CURL_CMAKE=ON
        -DCURL_INCLUDE_DIR=#{MacOS.sdk_path}/usr/include
        -DCURL_LIBRARY=#{MacOS.sdk_path}/usr/lib/libcurl.tbd
      ]
    end
    system "cmake", "-S", ".", "-B", "build", *args, *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
  end

  test do
    assert_equal "scribelet #{version}\n", shell_output("#{bin}/scribelet --version")
    if OS.mac?
      linked = shell_output("otool -L #{bin}/scribelet")
      assert_match %r{^\s+/usr/lib/libcurl\.4\.dylib }, linked
    end

    # The self-test from a folder without testdata/ uses the installed sample.
    port = free_port
    service = spawn bin/"scribelet-devservice", "--port", port.to_s
    begin
      sleep 1
      report = shell_output("DICTATION_API_URL=http://127.0.0.1:#{port} #{bin}/scribelet --selftest")
      assert_match "share/scribelet/sample.wav) ... ok in ", report
      assert_match "PASS", report
    ensure
      Process.kill("TERM", service)
      Process.wait(service)
    end
  end
end
