// Adds a test certificate authority to, or removes it from, the current
// user's "ROOT" store of the Wine prefix the tests run in, so the HTTPS tests
// can trust a CA made at test time without touching the host.
//
//   test_ca_store add|remove CERT.der
#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: test_ca_store add|remove CERT.der\n");
    return 2;
  }
  const bool add = std::strcmp(argv[1], "add") == 0;
  if (!add && std::strcmp(argv[1], "remove") != 0) return 2;

  std::vector<BYTE> der;
  if (FILE* in = std::fopen(argv[2], "rb")) {
    BYTE chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof(chunk), in)) > 0) der.insert(der.end(), chunk, chunk + n);
    std::fclose(in);
  }
  if (der.empty()) {
    std::fprintf(stderr, "cannot read the certificate\n");
    return 1;
  }

  if (add) {
    if (!CertAddEncodedCertificateToSystemStoreW(L"ROOT", der.data(), static_cast<DWORD>(der.size()))) {
      std::fprintf(stderr, "CertAddEncodedCertificateToSystemStoreW failed: %lu\n", GetLastError());
      return 1;
    }
    return 0;
  }

  PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                     static_cast<DWORD>(der.size()));
  if (!cert) return 1;
  // The registry part of the store, where the add put it: Wine's "ROOT" system
  // store also holds the host's roots and ignores deletions.
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  // Fails unless at least one copy was removed, so a removal that does not
  // take effect is noticed.
  int removed = 0;
  bool failed = !store;
  if (store) {
    while (PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                             0, CERT_FIND_EXISTING, cert, nullptr)) {
      if (!CertDeleteCertificateFromStore(found)) {
        failed = true;
        break;
      }
      ++removed;
    }
    CertCloseStore(store, 0);
  }
  CertFreeCertificateContext(cert);
  if (failed || removed == 0) {
    std::fprintf(stderr, "the certificate was not removed\n");
    return 1;
  }
  return 0;
}
