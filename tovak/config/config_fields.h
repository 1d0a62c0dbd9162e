#pragma once
// tovak/config/config_fields.h: the fields of the agent's configuration record, in declaration
// order, as one list that generates the record's members and its table of fields.
//
//   PARAM(Name, Type, "tag")   a parameter: its canonical name, its value type and its tag
//                              ("keyword(arguments);default;flags")
//   OTHER(Name)                a field that is not a parameter, at its place in the order
//
// The tag grammar, the keywords and the flags are described in config.h. Types that hold a
// comma are named through config.h's aliases (StringMap, DurationMap), so that the list
// works as macro arguments.

// clang-format off
#define NEROVA_TOVAK_CONFIG_FIELDS(PARAM, OTHER) \
  PARAM(UseInternalDataplaneDriver, bool, "bool;true") \
  PARAM(DataplaneDriver, std::string, "file(must-exist,executable);nerova-iptables-plugin;non-zero,die-on-fail,skip-default-validation") \
  PARAM(DataplaneWatchdogTimeout, Duration, "seconds;90") \
  PARAM(WireguardEnabled, bool, "bool;false") \
  PARAM(WireguardEnabledV6, bool, "bool;false") \
  PARAM(WireguardListeningPort, int64_t, "int;51820") \
  PARAM(WireguardListeningPortV6, int64_t, "int;51821") \
  PARAM(WireguardRoutingRulePriority, int64_t, "int;99") \
  PARAM(WireguardInterfaceName, std::string, "iface-param;wireguard.nevo;non-zero") \
  PARAM(WireguardInterfaceNameV6, std::string, "iface-param;wg-v6.nevo;non-zero") \
  PARAM(WireguardMTU, int64_t, "int;0") \
  PARAM(WireguardMTUV6, int64_t, "int;0") \
  PARAM(WireguardHostEncryptionEnabled, bool, "bool;false") \
  PARAM(WireguardPersistentKeepAlive, Duration, "seconds;0") \
  PARAM(WireguardThreadingEnabled, bool, "bool;false") \
  PARAM(NFTablesMode, std::string, "oneof(Enabled,Disabled,Auto);Auto") \
  PARAM(NFTablesFlowTableOffload, std::string, "oneof(All,Disabled);Disabled") \
  PARAM(NFTablesFlowTableDataIfacePattern, Regexp, "regexp(nil-on-empty);") \
  PARAM(BPFEnabled, bool, "bool;false") \
  PARAM(BPFOverlayHostSourceIP, std::string, "oneof(TunnelAddress,HostAddress);TunnelAddress;non-zero") \
  PARAM(BPFDisableUnprivileged, bool, "bool;true") \
  PARAM(BPFJITHardening, std::string, "oneof(Auto,Strict);Auto;non-zero") \
  PARAM(BPFLogLevel, std::string, "oneof(off,info,debug);off;non-zero") \
  PARAM(BPFConntrackLogLevel, std::string, "oneof(off,debug);off;non-zero") \
  PARAM(BPFConntrackCleanupMode, std::string, "oneof(Auto,Userspace,BPFProgram);Auto") \
  PARAM(BPFConntrackTimeouts, StringMap, "keyvaluelist;CreationGracePeriod=10s,TCPSynSent=20s,TCPEstablished=1h,TCPFinsSeen=Auto,TCPResetSeen=40s,UDPTimeout=60s,GenericTimeout=10m,ICMPTimeout=5s") \
  PARAM(BPFIPFragTimeout, Duration, "seconds;0") \
  PARAM(BPFLogFilters, StringMap, "keyvaluelist;;") \
  PARAM(BPFCTLBLogFilter, std::string, "oneof(all);;") \
  PARAM(BPFDataIfacePattern, Regexp, "regexp;^((en|wl|ww|sl|ib)[Popsx].*|(eth|wlan|wwan|bond).*)") \
  PARAM(BPFL3IfacePattern, Regexp, "regexp;") \
  PARAM(BPFConnectTimeLoadBalancingEnabled, bool, "bool;;") \
  PARAM(BPFConnectTimeLoadBalancing, std::string, "oneof(TCP,Enabled,Disabled);TCP;non-zero") \
  PARAM(BPFHostNetworkedNATWithoutCTLB, std::string, "oneof(Enabled,Disabled);Enabled;non-zero") \
  PARAM(BPFExternalServiceMode, std::string, "oneof(tunnel,dsr);tunnel;non-zero") \
  PARAM(BPFDSROptoutCIDRs, std::vector<std::string>, "cidr-list;;") \
  PARAM(BPFKubeProxyIptablesCleanupEnabled, bool, "bool;true") \
  PARAM(BPFKubeProxyMinSyncPeriod, Duration, "seconds;1") \
  PARAM(BPFKubeProxyHealthzPort, int64_t, "int;10256") \
  PARAM(BPFExtToServiceConnmark, int64_t, "int;0") \
  PARAM(BPFPSNATPorts, api::numorstring::Port, "portrange;20000:29999") \
  PARAM(BPFMapSizeNATFrontend, int64_t, "int;65536;non-zero") \
  PARAM(BPFMapSizeNATBackend, int64_t, "int;262144;non-zero") \
  PARAM(BPFMapSizeNATAffinity, int64_t, "int;65536;non-zero") \
  PARAM(BPFMapSizeRoute, int64_t, "int;262144;non-zero") \
  PARAM(BPFMapSizeConntrack, int64_t, "int;512000;non-zero") \
  PARAM(BPFMapSizePerCPUConntrack, int64_t, "int;0") \
  PARAM(BPFMapSizeConntrackScaling, std::string, "oneof(Disabled,DoubleIfFull);DoubleIfFull;non-zero") \
  PARAM(BPFMapSizeConntrackCleanupQueue, int64_t, "int;100000;non-zero") \
  PARAM(BPFMapSizeIPSets, int64_t, "int;1048576;non-zero") \
  PARAM(BPFMapSizeIfState, int64_t, "int;1000;non-zero") \
  PARAM(BPFHostConntrackBypass, bool, "bool;false") \
  PARAM(BPFIPFragmentReassemblyEnabled, bool, "bool;true") \
  PARAM(BPFEnforceRPF, std::string, "oneof(Disabled,Strict,Loose);Loose;non-zero") \
  PARAM(BPFPolicyDebugEnabled, bool, "bool;true") \
  PARAM(BPFForceTrackPacketsFromIfaces, std::vector<std::string>, "iface-filter-slice;docker+") \
  PARAM(BPFDisableGROForIfaces, Regexp, "regexp;") \
  PARAM(BPFExcludeCIDRsFromNAT, std::vector<std::string>, "cidr-list;;") \
  PARAM(BPFRedirectToPeer, std::string, "oneof(Disabled,Enabled,L2Only);Enabled;non-zero") \
  PARAM(BPFAttachType, std::string, "oneof(Netkit,TCX,TC);Netkit;non-zero") \
  PARAM(BPFExportBufferSizeMB, int64_t, "int;1;non-zero") \
  PARAM(BPFProfiling, std::string, "oneof(Disabled,Enabled);Disabled;non-zero") \
  PARAM(IstioAmbientMode, std::string, "oneof(Disabled,Enabled);Disabled") \
  PARAM(IstioDSCPMark, api::numorstring::DSCP, "dscp;23") \
  PARAM(CgroupV2Path, std::string, "string;;") \
  PARAM(DebugBPFCgroupV2, std::string, "string;;local") \
  PARAM(DatastoreType, std::string, "oneof(kubernetes,etcdv3);etcdv3;non-zero,die-on-fail,local") \
  PARAM(TovakHostname, std::string, "hostname;;local,non-zero") \
  PARAM(EtcdAddr, std::string, "authority;127.0.0.1:2379;local") \
  PARAM(EtcdScheme, std::string, "oneof(http,https);http;local") \
  PARAM(EtcdKeyFile, std::string, "file(must-exist);;local") \
  PARAM(EtcdCertFile, std::string, "file(must-exist);;local") \
  PARAM(EtcdCaFile, std::string, "file(must-exist);;local") \
  PARAM(EtcdEndpoints, std::vector<std::string>, "endpoint-list;;local") \
  PARAM(VundaAddr, std::string, "authority;;local") \
  PARAM(VundaK8sServiceName, std::string, "string;;local") \
  PARAM(VundaK8sNamespace, std::string, "string;kube-system;non-zero,local") \
  PARAM(VundaReadTimeout, Duration, "seconds;30;local") \
  PARAM(VundaWriteTimeout, Duration, "seconds;10;local") \
  PARAM(VundaKeyFile, std::string, "file(must-exist);;local") \
  PARAM(VundaCertFile, std::string, "file(must-exist);;local") \
  PARAM(VundaCAFile, std::string, "file(must-exist);;local") \
  PARAM(VundaCN, std::string, "string;;local") \
  PARAM(VundaURISAN, std::string, "string;;local") \
  PARAM(Ipv6Support, bool, "bool;true") \
  PARAM(IptablesBackend, std::string, "oneof(legacy,nft,auto);auto") \
  PARAM(RouteRefreshInterval, Duration, "seconds;90") \
  PARAM(InterfaceRefreshInterval, Duration, "seconds;90") \
  PARAM(DeviceRouteSourceAddress, net::IP, "ipv4;") \
  PARAM(DeviceRouteSourceAddressIPv6, net::IP, "ipv6;") \
  PARAM(DeviceRouteProtocol, int64_t, "int;3") \
  PARAM(RemoveExternalRoutes, bool, "bool;true") \
  PARAM(ProgramClusterRoutes, std::string, "oneof(Enabled,Disabled,EnabledIPIPOnly,EnabledNoEncapOnly);EnabledIPIPOnly") \
  PARAM(IPForwarding, std::string, "oneof(Enabled,Disabled);Enabled") \
  PARAM(IptablesRefreshInterval, Duration, "seconds;180") \
  PARAM(IptablesPostWriteCheckIntervalSecs, Duration, "seconds;5") \
  PARAM(IptablesLockProbeIntervalMillis, Duration, "millis;50") \
  PARAM(FeatureDetectOverride, StringMap, "keyvaluelist;;") \
  PARAM(FeatureGates, StringMap, "keyvaluelist;;") \
  PARAM(IpsetsRefreshInterval, Duration, "seconds;90") \
  PARAM(MaxIpsetSize, int64_t, "int;1048576;non-zero") \
  PARAM(XDPRefreshInterval, Duration, "seconds;90") \
  PARAM(PolicySyncPathPrefix, std::string, "file;;") \
  PARAM(NetlinkTimeoutSecs, Duration, "seconds;10") \
  PARAM(MetadataAddr, std::string, "hostname;127.0.0.1;die-on-fail") \
  PARAM(MetadataPort, int64_t, "int(0:65535);8775;die-on-fail") \
  PARAM(OpenstackRegion, std::string, "region;;die-on-fail") \
  PARAM(InterfacePrefix, std::string, "iface-list;nevo;non-zero,die-on-fail") \
  PARAM(InterfaceExclude, std::vector<Regexp>, "iface-list-regexp;kube-ipvs0") \
  PARAM(ChainInsertMode, std::string, "oneof(insert,append);insert;non-zero,die-on-fail") \
  PARAM(DefaultEndpointToHostAction, std::string, "oneof(DROP,RETURN,ACCEPT);DROP;non-zero,die-on-fail") \
  PARAM(IptablesFilterAllowAction, std::string, "oneof(ACCEPT,RETURN);ACCEPT;non-zero,die-on-fail") \
  PARAM(IptablesMangleAllowAction, std::string, "oneof(ACCEPT,RETURN);ACCEPT;non-zero,die-on-fail") \
  PARAM(IptablesFilterDenyAction, std::string, "oneof(DROP,REJECT);DROP;non-zero,die-on-fail") \
  PARAM(LogPrefix, std::string, "string;nerova-packet") \
  PARAM(LogActionRateLimit, std::string, "log-rate;") \
  /* "int(0,9999)" reads as two ranges, 0 and up and 9999 and up, so every value from 0 up */ \
  /* is accepted; kept as it stands, since the accepted values and the failure text are */ \
  /* what operators have seen. */ \
  PARAM(LogActionRateLimitBurst, int64_t, "int(0,9999);5") \
  PARAM(LogConnectionTransitions, std::string, "oneof(Disabled,FirstResponseAfterLog);Disabled") \
  PARAM(LogConnectionTransitionsPrefix, std::string, "log-prefix;nerova-response") \
  PARAM(LogFilePath, std::string, "file;/var/log/nerova/tovak.log;die-on-fail") \
  PARAM(LogSeverityFile, std::string, "oneof(TRACE,DEBUG,INFO,WARNING,ERROR,FATAL);INFO") \
  PARAM(LogSeverityScreen, std::string, "oneof(TRACE,DEBUG,INFO,WARNING,ERROR,FATAL);INFO") \
  PARAM(LogSeveritySys, std::string, "oneof(TRACE,DEBUG,INFO,WARNING,ERROR,FATAL);INFO") \
  PARAM(LogDebugFilenameRegex, Regexp, "regexp(nil-on-empty);") \
  PARAM(VXLANEnabled, std::optional<bool>, "*bool;") \
  PARAM(VXLANPort, int64_t, "int;4789") \
  PARAM(VXLANVNI, int64_t, "int;4096") \
  PARAM(VXLANMTU, int64_t, "int;0") \
  PARAM(VXLANMTUV6, int64_t, "int;0") \
  PARAM(IPv4VXLANTunnelAddr, net::IP, "ipv4;") \
  PARAM(IPv6VXLANTunnelAddr, net::IP, "ipv6;") \
  PARAM(VXLANTunnelMACAddr, std::string, "string;") \
  PARAM(VXLANTunnelMACAddrV6, std::string, "string;") \
  PARAM(IpInIpEnabled, std::optional<bool>, "*bool;") \
  PARAM(IpInIpMtu, int64_t, "int;0") \
  PARAM(IpInIpTunnelAddr, net::IP, "ipv4;") \
  PARAM(FloatingIPs, std::string, "oneof(Enabled,Disabled);Disabled") \
  PARAM(LocalSubnetL2Reachability, std::string, "oneof(Disabled,PodsAndLoadBalancers);Disabled") \
  PARAM(LocalSubnetL2ReachabilityRefreshInterval, Duration, "seconds;120") \
  PARAM(WindowsManageFirewallRules, std::string, "oneof(Enabled,Disabled);Disabled") \
  PARAM(AllowVXLANPacketsFromWorkloads, bool, "bool;false") \
  PARAM(AllowIPIPPacketsFromWorkloads, bool, "bool;false") \
  PARAM(AWSSrcDstCheck, std::string, "oneof(DoNothing,Enable,Disable);DoNothing;non-zero") \
  PARAM(ServiceLoopPrevention, std::string, "oneof(Drop,Reject,Disabled);Drop") \
  PARAM(WorkloadSourceSpoofing, std::string, "oneof(Disabled,Any);Disabled") \
  PARAM(ReportingIntervalSecs, Duration, "seconds;30") \
  PARAM(ReportingTTLSecs, Duration, "seconds;90") \
  PARAM(EndpointReportingEnabled, bool, "bool;false") \
  PARAM(EndpointReportingDelaySecs, Duration, "seconds;1") \
  PARAM(EndpointStatusPathPrefix, std::string, "file;/var/run/nerova") \
  PARAM(IptablesMarkMask, uint32_t, "mark-bitmask;0xffff0000;non-zero,die-on-fail") \
  PARAM(DisableConntrackInvalidCheck, bool, "bool;false") \
  PARAM(HealthEnabled, bool, "bool;false") \
  PARAM(HealthPort, int64_t, "int(0:65535);9099") \
  PARAM(HealthHost, std::string, "host-address;localhost") \
  PARAM(HealthTimeoutOverrides, DurationMap, "keydurationlist;;") \
  PARAM(PrometheusMetricsEnabled, bool, "bool;false") \
  PARAM(PrometheusMetricsHost, std::string, "host-address;") \
  PARAM(PrometheusMetricsPort, int64_t, "int(0:65535);9091") \
  PARAM(PrometheusGoMetricsEnabled, bool, "bool;true") \
  PARAM(PrometheusProcessMetricsEnabled, bool, "bool;true") \
  PARAM(PrometheusWireGuardMetricsEnabled, bool, "bool;true") \
  PARAM(PrometheusMetricsCAFile, std::string, "string;") \
  PARAM(PrometheusMetricsCertFile, std::string, "string;") \
  PARAM(PrometheusMetricsKeyFile, std::string, "string;") \
  PARAM(PrometheusMetricsClientAuth, std::string, "oneof(RequireAndVerifyClientCert,RequireAnyClientCert,VerifyClientCertIfGiven,NoClientCert);NoClientCert") \
  PARAM(FailsafeInboundHostPorts, std::vector<api::ProtoPort>, "port-list;tcp:22,udp:68,tcp:179,tcp:2379,tcp:2380,tcp:5473,tcp:6443,tcp:6666,tcp:6667;die-on-fail") \
  PARAM(FailsafeOutboundHostPorts, std::vector<api::ProtoPort>, "port-list;udp:53,udp:67,tcp:179,tcp:2379,tcp:2380,tcp:5473,tcp:6443,tcp:6666,tcp:6667;die-on-fail") \
  PARAM(FlowLogsFlushInterval, Duration, "seconds;300") \
  PARAM(FlowLogsCollectorDebugTrace, bool, "bool;false") \
  PARAM(FlowLogsLumivaleServer, std::string, "string;") \
  PARAM(FlowLogsLocalReporter, std::string, "oneof(Enabled,Disabled);Disabled") \
  PARAM(FlowLogsPolicyEvaluationMode, std::string, "oneof(None,Continuous);Continuous") \
  PARAM(KubeNodePortRanges, std::vector<api::numorstring::Port>, "portrange-list;30000:32767") \
  PARAM(NATPortRange, api::numorstring::Port, "portrange;") \
  PARAM(NATOutgoingAddress, net::IP, "ipv4;") \
  PARAM(NATOutgoingExclusions, std::string, "oneof(IPPoolsOnly,IPPoolsAndHostIPs);IPPoolsOnly") \
  PARAM(UsageReportingEnabled, bool, "bool;true") \
  PARAM(UsageReportingInitialDelaySecs, Duration, "seconds;300") \
  PARAM(UsageReportingIntervalSecs, Duration, "seconds;86400") \
  PARAM(ClusterGUID, std::string, "string;baddecaf") \
  PARAM(ClusterType, std::string, "string;") \
  PARAM(NerovaVersion, std::string, "string;") \
  PARAM(ExternalNodesCIDRList, std::vector<std::string>, "cidr-list;;die-on-fail") \
  PARAM(DebugMemoryProfilePath, std::string, "file;;") \
  PARAM(DebugCPUProfilePath, std::string, "file;/tmp/tovak-cpu-<timestamp>.pprof;") \
  PARAM(DebugDisableLogDropping, bool, "bool;false") \
  PARAM(DebugSimulateCalcGraphHangAfter, Duration, "seconds;0") \
  PARAM(DebugSimulateDataplaneHangAfter, Duration, "seconds;0") \
  PARAM(DebugSimulateDataplaneApplyDelay, Duration, "seconds;0") \
  PARAM(DebugPanicAfter, Duration, "seconds;0") \
  PARAM(DebugSimulateDataRace, bool, "bool;false") \
  PARAM(DebugHost, std::string, "host-address;localhost") \
  PARAM(DebugPort, int64_t, "int(0:65535);") \
  PARAM(RouteSource, std::string, "oneof(WorkloadIPs,NerovaIPAM);NerovaIPAM") \
  PARAM(RouteTableRange, idalloc::IndexRange, "route-table-range;;die-on-fail") \
  PARAM(RouteTableRanges, std::vector<idalloc::IndexRange>, "route-table-ranges;;die-on-fail") \
  PARAM(RouteSyncDisabled, bool, "bool;false") \
  PARAM(IPv4NormalRoutePriority, int64_t, "int(1:2147483646);1024") \
  PARAM(IPv4ElevatedRoutePriority, int64_t, "int(1:2147483646);512") \
  PARAM(IPv6NormalRoutePriority, int64_t, "int(1:2147483646);1024") \
  PARAM(IPv6ElevatedRoutePriority, int64_t, "int(1:2147483646);512") \
  PARAM(LiveMigrationRouteConvergenceTime, Duration, "seconds;30") \
  PARAM(IptablesNATOutgoingInterfaceFilter, std::string, "iface-param;") \
  PARAM(SidecarAccelerationEnabled, bool, "bool;false") \
  PARAM(XDPEnabled, bool, "bool;true") \
  PARAM(GenericXDPEnabled, bool, "bool;false") \
  PARAM(Variant, std::string, "string;Nerova") \
  PARAM(GoGCThreshold, int64_t, "int(-1);40") \
  PARAM(GoMemoryLimitMB, int64_t, "int(-1);-1") \
  PARAM(GoMaxProcs, int64_t, "int(-1);-1") \
  PARAM(MTUIfacePattern, Regexp, "regexp;^((en|wl|ww|sl|ib)[Pcopsvx].*|(eth|wlan|wwan).*)") \
  OTHER(Encapsulation) \
  OTHER(NFTablesEnabled) \
  PARAM(NftablesRefreshInterval, Duration, "seconds;180") \
  PARAM(NftablesFilterAllowAction, std::string, "oneof(ACCEPT,RETURN);ACCEPT;non-zero,die-on-fail") \
  PARAM(NftablesMangleAllowAction, std::string, "oneof(ACCEPT,RETURN);ACCEPT;non-zero,die-on-fail") \
  PARAM(NftablesFilterDenyAction, std::string, "oneof(DROP,REJECT);DROP;non-zero,die-on-fail") \
  PARAM(NftablesMarkMask, uint32_t, "mark-bitmask;0xffff0000;non-zero,die-on-fail") \
  OTHER(internalOverrides) \
  OTHER(sourceToRawConfig) \
  OTHER(rawValues) \
  OTHER(Err) \
  OTHER(loadClientConfigFromEnvironment) \
  PARAM(RequireMTUFile, bool, "bool;false") \
  PARAM(BPFMaglevMaxEndpointsPerService, int64_t, "int(1:3000);100") \
  PARAM(BPFMaglevMaxServices, int64_t, "int(1:3000);100")

// clang-format on
