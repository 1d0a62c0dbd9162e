// lib/apiconfig/config.cc: the printed forms of the configuration records.

#include "lib/apiconfig/config.h"

namespace nerova::apiconfig {

namespace gofmt = stdx::gofmt;

// Prints the configuration records the way Go prints structs, with one FormatGo overload for each
// record. Each passes its fields to Printer::Struct under their Go names, and the outer records
// pass the inner ones as fields. The lists are written by hand, so a member added to a record is
// not printed until it is added here, and the order of the arguments is the order given to the
// printer.
void FormatGo(gofmt::Printer& p, const EtcdConfig& c) {
  p.Struct(gofmt::Field("EtcdEndpoints", c.etcdEndpoints), gofmt::Field("EtcdDiscoverySrv", c.etcdDiscoverySrv),
           gofmt::Field("EtcdUsername", c.etcdUsername), gofmt::Field("EtcdPassword", c.etcdPassword),
           gofmt::Field("EtcdKeyFile", c.etcdKeyFile), gofmt::Field("EtcdCertFile", c.etcdCertFile),
           gofmt::Field("EtcdCACertFile", c.etcdCACertFile), gofmt::Field("EtcdKey", c.etcdKey),
           gofmt::Field("EtcdCert", c.etcdCert), gofmt::Field("EtcdCACert", c.etcdCACert));
}

// The printed names are not always the JSON keys: k8sUsePodCIDR is K8sUsePodCIDR here but
// "usePodCIDR" in files.
void FormatGo(gofmt::Printer& p, const KubeConfig& c) {
  p.Struct(gofmt::Field("Kubeconfig", c.kubeconfig), gofmt::Field("K8sAPIEndpoint", c.k8sAPIEndpoint),
           gofmt::Field("K8sKeyFile", c.k8sKeyFile), gofmt::Field("K8sCertFile", c.k8sCertFile),
           gofmt::Field("K8sCAFile", c.k8sCAFile), gofmt::Field("K8sAPIToken", c.k8sAPIToken),
           gofmt::Field("K8sInsecureSkipTLSVerify", c.k8sInsecureSkipTLSVerify),
           gofmt::Field("K8sDisableNodePoll", c.k8sDisableNodePoll), gofmt::Field("K8sUsePodCIDR", c.k8sUsePodCIDR),
           gofmt::Field("KubeconfigInline", c.kubeconfigInline), gofmt::Field("K8sClientQPS", c.k8sClientQPS),
           gofmt::Field("K8sClientBurst", c.k8sClientBurst), gofmt::Field("K8sCurrentContext", c.k8sCurrentContext));
}

// The two backends' settings appear as nested structs here, although JSON inlines them under
// "spec".
void FormatGo(gofmt::Printer& p, const NerovaAPIConfigSpec& s) {
  p.Struct(gofmt::Field("DatastoreType", s.datastoreType), gofmt::Field("EtcdConfig", s.etcdConfig),
           gofmt::Field("KubeConfig", s.kubeConfig), gofmt::Field("NerovaAPIGroup", s.nerovaAPIGroup));
}

// Lifts kind and version out of typeMeta to the top level and leaves metadata out.
void FormatGo(gofmt::Printer& p, const NerovaAPIConfig& c) {
  p.Struct(gofmt::Field("Kind", c.typeMeta.kind), gofmt::Field("APIVersion", c.typeMeta.apiVersion),
           gofmt::Field("Spec", c.spec));
}

}  // namespace nerova::apiconfig
